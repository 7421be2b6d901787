begin;

drop index if exists sh_fol_folder_creator_id;
alter table "sh_fol_folder" drop column creator;

commit;
