begin;

create table outcoming_global_rules (
  id bigserial primary key,
  rule text not null,
  domain text not null
);

commit;
