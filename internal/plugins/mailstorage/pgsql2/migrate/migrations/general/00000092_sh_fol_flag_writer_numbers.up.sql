begin;

-- A writer that numbers its flag change itself (a STORE over a folder sets
-- the row's change number in its update) is not numbered again: the
-- trigger's call per row cost about a quarter of such an update. Every
-- other flag change still takes the next number from the trigger.
drop trigger if exists "sh_fol_msg_flag_modseq" on "sh_fol_message_flag";
do $$ begin
  execute format('create trigger %I before update of flags on %I for each row '
                 'when (old.flags is distinct from new.flags and old.modseq = new.modseq) '
                 'execute function %I(%L)',
                 'sh_fol_msg_flag_modseq', 'sh_fol_message_flag',
                 'sh_fol_flags_changed',
                 pg_get_serial_sequence('"sh_fol_expunged"', 'modseq'));
end $$;

commit;
