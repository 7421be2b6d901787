begin;

drop trigger if exists "{{.prefix}}_envelope_place" on "{{.prefix}}_envelope";
drop trigger if exists "{{.prefix}}_msg_flag_place" on "{{.prefix}}_message_flag";
drop function if exists "{{.prefix}}_msg_row_place"();
drop index if exists "{{.prefix}}_msg_gone_uid_idx";
drop index if exists "{{.prefix}}_envelope_fid_uid_idx";
alter table "{{.prefix}}_envelope" drop column if exists folder_id, drop column if exists uid;
create index if not exists "{{.prefix}}_msg_flag_fid_mid_idx"
  on "{{.prefix}}_message_flag"(folder_id, message_id) include (flags);
drop index if exists "{{.prefix}}_msg_flag_fid_uid_idx";
alter table "{{.prefix}}_message_flag" drop column if exists uid;

create or replace function "{{.prefix}}_flag_row_folder"() returns trigger
language plpgsql as $$
begin
  new.folder_id := (select folder_id from "{{.prefix}}_message" where id = new.message_id);
  return new;
end $$;
drop trigger if exists "{{.prefix}}_msg_flag_folder" on "{{.prefix}}_message_flag";
create trigger "{{.prefix}}_msg_flag_folder" before insert on "{{.prefix}}_message_flag"
  for each row when (new.folder_id is null) execute function "{{.prefix}}_flag_row_folder"();

commit;
