begin;

create table data_version (
  version bigint not null default 0,
  updated_at timestamp with time zone not null default now()
);
insert into data_version default values;

commit;
