begin;

create table tasks
(
    id         uuid        not null primary key default generate_ulid(),
    method     text        not null,
    module_id  text        not null,
    data       bytea,
    created_at timestamptz not null default now()
);
create index idx_tasks__method__module_id on tasks (method, module_id);

commit;
