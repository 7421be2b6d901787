begin;

drop trigger if exists "{{.prefix}}_msg_deleted_gone" on "{{.prefix}}_message";
drop trigger if exists "{{.prefix}}_msg_marked_gone" on "{{.prefix}}_message";
drop function if exists "{{.prefix}}_message_gone"();
drop trigger if exists "{{.prefix}}_msg_flag_modseq" on "{{.prefix}}_message_flag";
drop function if exists "{{.prefix}}_flags_changed"();
drop index if exists "{{.prefix}}_msg_flag_modseq_idx";
alter table "{{.prefix}}_message_flag" drop column if exists modseq;
drop table if exists "{{.prefix}}_expunged";

commit;
