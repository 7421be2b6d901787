begin;

create table last_restart
(
    ts timestamptz not null default now()
);
insert into last_restart (ts) values (now());

commit;
