begin;

drop trigger if exists "sh_fol_msg_deleted_gone" on "sh_fol_message";
drop trigger if exists "sh_fol_msg_marked_gone" on "sh_fol_message";
drop function if exists "sh_fol_message_gone"();
drop trigger if exists "sh_fol_msg_flag_modseq" on "sh_fol_message_flag";
drop function if exists "sh_fol_flags_changed"();
drop index if exists "sh_fol_msg_flag_modseq_idx";
alter table "sh_fol_message_flag" drop column if exists modseq;
drop table if exists "sh_fol_expunged";

commit;
