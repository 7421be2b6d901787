begin;

-- The UIDs that left a folder (expunged, marked or deleted at once), for
-- the sessions that still number them; rows older than any session are
-- dropped when the folder is opened. Its counter numbers every change of
-- the shared folders' messages as it is made: a session that has seen the
-- changes up to a number asks only for those after it.
create table if not exists "sh_fol_expunged" (
  folder_id bigint not null,
  uid bigint not null,
  modseq bigserial,
  at timestamp with time zone not null default now()
);
create index if not exists "sh_fol_expunged_fid_modseq_idx" on "sh_fol_expunged"(folder_id, modseq);

-- Existing rows keep 0: no session has seen them change.
alter table "sh_fol_message_flag" add column if not exists modseq bigint not null default 0;
do $$ begin
  execute format('alter table %I alter column modseq set default nextval(%L::regclass)',
                 'sh_fol_message_flag', pg_get_serial_sequence('"sh_fol_expunged"', 'modseq'));
end $$;
create index if not exists "sh_fol_msg_flag_modseq_idx" on "sh_fol_message_flag"(modseq);

-- Every flag change, whichever statement makes it, takes the next number.
create or replace function "sh_fol_flags_changed"() returns trigger language plpgsql as $$
begin
  new.modseq := nextval(pg_get_serial_sequence('"sh_fol_expunged"', 'modseq'));
  return new;
end
$$;
create trigger "sh_fol_msg_flag_modseq" before update of flags on "sh_fol_message_flag"
  for each row when (old.flags is distinct from new.flags)
  execute function "sh_fol_flags_changed"();

create or replace function "sh_fol_message_gone"() returns trigger language plpgsql as $$
begin
  insert into "sh_fol_expunged"(folder_id, uid) values (old.folder_id, old.uid);
  return null;
end
$$;
create trigger "sh_fol_msg_marked_gone" after update of deleted on "sh_fol_message"
  for each row when (new.deleted and not old.deleted)
  execute function "sh_fol_message_gone"();
create trigger "sh_fol_msg_deleted_gone" after delete on "sh_fol_message"
  for each row when (not old.deleted)
  execute function "sh_fol_message_gone"();

commit;
