begin;

create table cidr_access_policy (
  domain text not null,
  group_name text not null,
  pool_id bigint not null references cidr_access_pools(id) on delete cascade,
  unique (domain, group_name, pool_id)
);

commit;
