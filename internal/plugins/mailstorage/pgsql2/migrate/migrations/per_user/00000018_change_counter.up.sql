begin;

-- The UIDs that left a folder (expunged, marked or deleted at once), for
-- the sessions that still number them; rows older than any session are
-- dropped when the folder is opened. Its counter numbers every change of
-- the mailbox's messages as it is made: a session that has seen the
-- changes up to a number asks only for those after it.
create table if not exists "{{.prefix}}_expunged" (
  folder_id bigint not null,
  uid bigint not null,
  modseq bigserial,
  at timestamp with time zone not null default now()
);
create index if not exists "{{.prefix}}_expunged_fid_mseq_idx" on "{{.prefix}}_expunged"(folder_id, modseq);

-- Existing rows keep 0: no session has seen them change.
alter table "{{.prefix}}_message_flag" add column if not exists modseq bigint not null default 0;
do $$ begin
  execute format('alter table %I alter column modseq set default nextval(%L::regclass)',
                 '{{.prefix}}_message_flag', pg_get_serial_sequence('"{{.prefix}}_expunged"', 'modseq'));
end $$;
create index if not exists "{{.prefix}}_msg_flag_modseq_idx" on "{{.prefix}}_message_flag"(modseq);

-- Every flag change, whichever statement makes it, takes the next number.
create or replace function "{{.prefix}}_flags_changed"() returns trigger language plpgsql as $$
begin
  new.modseq := nextval(pg_get_serial_sequence('"{{.prefix}}_expunged"', 'modseq'));
  return new;
end
$$;
create trigger "{{.prefix}}_msg_flag_modseq" before update of flags on "{{.prefix}}_message_flag"
  for each row when (old.flags is distinct from new.flags)
  execute function "{{.prefix}}_flags_changed"();

create or replace function "{{.prefix}}_message_gone"() returns trigger language plpgsql as $$
begin
  insert into "{{.prefix}}_expunged"(folder_id, uid) values (old.folder_id, old.uid);
  return null;
end
$$;
create trigger "{{.prefix}}_msg_marked_gone" after update of deleted on "{{.prefix}}_message"
  for each row when (new.deleted and not old.deleted)
  execute function "{{.prefix}}_message_gone"();
create trigger "{{.prefix}}_msg_deleted_gone" after delete on "{{.prefix}}_message"
  for each row when (not old.deleted)
  execute function "{{.prefix}}_message_gone"();

commit;
