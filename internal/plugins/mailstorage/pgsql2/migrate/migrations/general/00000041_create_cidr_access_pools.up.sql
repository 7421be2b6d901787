begin;

create table cidr_access_pools (
  id bigserial primary key,
  name text not null,
  domain text not null,
  created_at timestamp with time zone not null default now(),
  ips jsonb not null default '[]',
  unique (domain, name)
);

commit;
