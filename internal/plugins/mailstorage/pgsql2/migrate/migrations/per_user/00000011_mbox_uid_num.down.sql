begin;

alter table "{{.prefix}}_folder" drop column if exists uid_next, drop column if exists msg_count;
drop index if exists "{{.prefix}}_msg_fid_uid_uidx";
drop index if exists "{{.prefix}}_msg_fid_num_idx";
alter table "{{.prefix}}_message" drop column if exists uid, drop column if exists num;

commit;
