begin;

alter table "{{.prefix}}_envelope" drop column if exists fields;

commit;
