begin;

create table states
(
    id   uuid        not null primary key default generate_ulid(),
    name text        not null unique,
    data text,
    ts   timestamptz not null default now()
);
create index idx_states__ts on states using brin (ts);

commit;
