begin;

create table global_rules (
  id bigserial primary key,
  rule text not null
);

commit;
