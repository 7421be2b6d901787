begin;

-- The flag trigger names its counter once, as its argument: finding the
-- counter from its table at every changed row cost about as much as the
-- rest of the row's update, which a STORE over a whole folder felt.
-- Sequences keep their names when a mailbox's tables are renamed.
create or replace function "{{.prefix}}_flags_changed"() returns trigger language plpgsql as $$
begin
  new.modseq := nextval(tg_argv[0]::regclass);
  return new;
end
$$;
drop trigger if exists "{{.prefix}}_msg_flag_modseq" on "{{.prefix}}_message_flag";
do $$ begin
  execute format('create trigger %I before update of flags on %I for each row '
                 'when (old.flags is distinct from new.flags) execute function %I(%L)',
                 '{{.prefix}}_msg_flag_modseq', '{{.prefix}}_message_flag',
                 '{{.prefix}}_flags_changed',
                 pg_get_serial_sequence('"{{.prefix}}_expunged"', 'modseq'));
end $$;

commit;
