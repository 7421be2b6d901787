begin;

alter table tasks
    add column last_error text not null default '',
    add column updated_at timestamptz;

commit;
