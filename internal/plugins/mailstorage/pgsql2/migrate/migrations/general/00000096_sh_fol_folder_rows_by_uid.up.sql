begin;

-- The flag rows and the envelope rows carry the UID of their message beside
-- its folder, which a message never changes: a FETCH of a session's flags
-- or header fields reads the folder's rows of that one table in UID order,
-- in one pass of its (folder, UID) key, with no join and no sort.
alter table "sh_fol_message_flag" add column if not exists uid bigint;
update "sh_fol_message_flag" as f set folder_id = m.folder_id, uid = m.uid
  from "sh_fol_message" as m where m.id = f.message_id and f.uid is null;
-- Such a FETCH finds a message by its flag row: one that had none gets an
-- empty one, which reads as before. No session has seen it change.
insert into "sh_fol_message_flag"(message_id, flags, folder_id, uid, modseq)
  select m.id, '{}', m.folder_id, m.uid, 0 from "sh_fol_message" as m
  where not exists (select 1 from "sh_fol_message_flag" as f where f.message_id = m.id);
create index if not exists "sh_fol_msg_flag_fid_uid_idx"
  on "sh_fol_message_flag"(folder_id, uid) include (flags);
drop index if exists "sh_fol_msg_flag_fid_mid_idx";

alter table "sh_fol_envelope"
  add column if not exists folder_id bigint, add column if not exists uid bigint;
update "sh_fol_envelope" as e set folder_id = m.folder_id, uid = m.uid
  from "sh_fol_message" as m where m.id = e.message_id and e.uid is null;
create index if not exists "sh_fol_envelope_fid_uid_idx"
  on "sh_fol_envelope"(folder_id, uid);

-- The messages an expunge has marked but not yet removed, which those
-- FETCHes leave out as the message rows' own reading does.
create index if not exists "sh_fol_msg_gone_uid_idx"
  on "sh_fol_message"(folder_id, uid) where deleted;

-- A writer that does not name the folder and the UID gets those of the
-- message.
create or replace function "sh_fol_msg_row_place"() returns trigger
language plpgsql as $$
begin
  select m.folder_id, m.uid into new.folder_id, new.uid
    from "sh_fol_message" as m where m.id = new.message_id;
  return new;
end $$;
drop trigger if exists "sh_fol_msg_flag_folder" on "sh_fol_message_flag";
drop function if exists "sh_fol_flag_row_folder"();
drop trigger if exists "sh_fol_msg_flag_place" on "sh_fol_message_flag";
create trigger "sh_fol_msg_flag_place" before insert on "sh_fol_message_flag"
  for each row when (new.folder_id is null or new.uid is null)
  execute function "sh_fol_msg_row_place"();
drop trigger if exists "sh_fol_envelope_place" on "sh_fol_envelope";
create trigger "sh_fol_envelope_place" before insert on "sh_fol_envelope"
  for each row when (new.folder_id is null or new.uid is null)
  execute function "sh_fol_msg_row_place"();

commit;
