begin;

drop trigger if exists "sh_fol_msg_flag_modseq" on "sh_fol_message_flag";
do $$ begin
  execute format('create trigger %I before update of flags on %I for each row '
                 'when (old.flags is distinct from new.flags) execute function %I(%L)',
                 'sh_fol_msg_flag_modseq', 'sh_fol_message_flag',
                 'sh_fol_flags_changed',
                 pg_get_serial_sequence('"sh_fol_expunged"', 'modseq'));
end $$;

commit;
