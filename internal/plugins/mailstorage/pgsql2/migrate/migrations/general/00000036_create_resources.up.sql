begin;

create table res_resources (
  id bigserial primary key,
  domain text not null,
  name text not null,
  data jsonb not null default '{}'
);

commit;
