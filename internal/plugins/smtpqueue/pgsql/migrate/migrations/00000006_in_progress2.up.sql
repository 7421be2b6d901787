begin;

create table if not exists in_progress
(
    message_id char(32) not null primary key,
    created_at integer  not null default extract(epoch from now())::integer
);

commit;
