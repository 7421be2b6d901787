begin;

drop trigger if exists "sh_fol_msg_flag_folder" on "sh_fol_message_flag";
drop function if exists "sh_fol_flag_row_folder"();
drop index if exists "sh_fol_msg_flag_fid_mid_idx";
alter table "sh_fol_message_flag" drop column if exists folder_id;

commit;
