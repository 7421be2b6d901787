begin;

alter table global_rules add column domain text not null default '';
alter table global_rules alter column domain drop default;

commit;
