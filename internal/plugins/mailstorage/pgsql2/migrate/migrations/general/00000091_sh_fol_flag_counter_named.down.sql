begin;

drop trigger if exists "sh_fol_msg_flag_modseq" on "sh_fol_message_flag";
create or replace function "sh_fol_flags_changed"() returns trigger language plpgsql as $$
begin
  new.modseq := nextval(pg_get_serial_sequence('"sh_fol_expunged"', 'modseq'));
  return new;
end
$$;
create trigger "sh_fol_msg_flag_modseq" before update of flags on "sh_fol_message_flag"
  for each row when (old.flags is distinct from new.flags)
  execute function "sh_fol_flags_changed"();

commit;
