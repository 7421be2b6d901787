begin;

drop trigger if exists "{{.prefix}}_msg_flag_folder" on "{{.prefix}}_message_flag";
drop function if exists "{{.prefix}}_flag_row_folder"();
drop index if exists "{{.prefix}}_msg_flag_fid_mid_idx";
alter table "{{.prefix}}_message_flag" drop column if exists folder_id;

commit;
