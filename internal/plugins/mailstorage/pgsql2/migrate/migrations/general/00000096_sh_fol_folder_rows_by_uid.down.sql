begin;

drop trigger if exists "sh_fol_envelope_place" on "sh_fol_envelope";
drop trigger if exists "sh_fol_msg_flag_place" on "sh_fol_message_flag";
drop function if exists "sh_fol_msg_row_place"();
drop index if exists "sh_fol_msg_gone_uid_idx";
drop index if exists "sh_fol_envelope_fid_uid_idx";
alter table "sh_fol_envelope" drop column if exists folder_id, drop column if exists uid;
create index if not exists "sh_fol_msg_flag_fid_mid_idx"
  on "sh_fol_message_flag"(folder_id, message_id) include (flags);
drop index if exists "sh_fol_msg_flag_fid_uid_idx";
alter table "sh_fol_message_flag" drop column if exists uid;

create or replace function "sh_fol_flag_row_folder"() returns trigger
language plpgsql as $$
begin
  new.folder_id := (select folder_id from "sh_fol_message" where id = new.message_id);
  return new;
end $$;
drop trigger if exists "sh_fol_msg_flag_folder" on "sh_fol_message_flag";
create trigger "sh_fol_msg_flag_folder" before insert on "sh_fol_message_flag"
  for each row when (new.folder_id is null) execute function "sh_fol_flag_row_folder"();

commit;
