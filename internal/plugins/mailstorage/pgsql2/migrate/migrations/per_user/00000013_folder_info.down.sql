begin;

alter table "{{.prefix}}_folder"
  drop column if exists first_unseen_num,
  drop column if exists unseen_count,
  drop column if exists deleted_count;

commit;
