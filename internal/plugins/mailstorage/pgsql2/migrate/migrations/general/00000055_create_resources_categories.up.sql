begin;

create table resources_categories (
  id bigserial primary key,
  domain text not null,
  name text not null,
  office_bind boolean not null default false,
  unique (domain, name)
);

commit;
