begin;

-- The flag rows carry the folder of their message, which a message never
-- changes: a FETCH of the flags of a whole folder reads the folder's flag
-- rows in one pass of this index instead of looking up each message's row.
alter table "sh_fol_message_flag" add column if not exists folder_id bigint;
update "sh_fol_message_flag" as f set folder_id = m.folder_id
  from "sh_fol_message" as m where m.id = f.message_id and f.folder_id is null;
create index if not exists "sh_fol_msg_flag_fid_mid_idx"
  on "sh_fol_message_flag"(folder_id, message_id) include (flags);

-- A writer that does not name the folder gets the one of its message.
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
