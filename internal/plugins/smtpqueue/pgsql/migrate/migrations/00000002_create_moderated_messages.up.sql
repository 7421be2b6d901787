begin;

create table if not exists moderated_messages
(
    id     bigserial primary key,
    sender text not null
);

commit;
