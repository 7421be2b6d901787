begin;

drop table last_restart;

-- One row for the whole cluster; nothing inserts or deletes rows after this.
create table cluster_status
(
    data jsonb not null default '{}'::jsonb
);
insert into cluster_status (data) values ('{}'::jsonb);

commit;
