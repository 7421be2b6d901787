begin;

alter table "sh_fol_envelope" drop column if exists fields;

commit;
