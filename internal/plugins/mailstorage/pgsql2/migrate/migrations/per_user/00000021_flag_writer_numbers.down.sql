begin;

drop trigger if exists "{{.prefix}}_msg_flag_modseq" on "{{.prefix}}_message_flag";
do $$ begin
  execute format('create trigger %I before update of flags on %I for each row '
                 'when (old.flags is distinct from new.flags) execute function %I(%L)',
                 '{{.prefix}}_msg_flag_modseq', '{{.prefix}}_message_flag',
                 '{{.prefix}}_flags_changed',
                 pg_get_serial_sequence('"{{.prefix}}_expunged"', 'modseq'));
end $$;

commit;
