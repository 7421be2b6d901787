begin;

drop trigger if exists "{{.prefix}}_msg_flag_modseq" on "{{.prefix}}_message_flag";
create or replace function "{{.prefix}}_flags_changed"() returns trigger language plpgsql as $$
begin
  new.modseq := nextval(pg_get_serial_sequence('"{{.prefix}}_expunged"', 'modseq'));
  return new;
end
$$;
create trigger "{{.prefix}}_msg_flag_modseq" before update of flags on "{{.prefix}}_message_flag"
  for each row when (old.flags is distinct from new.flags)
  execute function "{{.prefix}}_flags_changed"();

commit;
