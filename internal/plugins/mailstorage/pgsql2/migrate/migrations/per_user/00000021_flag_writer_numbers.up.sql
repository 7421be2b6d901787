begin;

-- A writer that numbers its flag change itself (a STORE over a folder sets
-- the row's change number in its update) is not numbered again: the
-- trigger's call per row cost about a quarter of such an update. Every
-- other flag change still takes the next number from the trigger.
drop trigger if exists "{{.prefix}}_msg_flag_modseq" on "{{.prefix}}_message_flag";
do $$ begin
  execute format('create trigger %I before update of flags on %I for each row '
                 'when (old.flags is distinct from new.flags and old.modseq = new.modseq) '
                 'execute function %I(%L)',
                 '{{.prefix}}_msg_flag_modseq', '{{.prefix}}_message_flag',
                 '{{.prefix}}_flags_changed',
                 pg_get_serial_sequence('"{{.prefix}}_expunged"', 'modseq'));
end $$;

commit;
