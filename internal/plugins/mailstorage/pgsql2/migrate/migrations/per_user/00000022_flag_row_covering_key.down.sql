begin;

alter table "{{.prefix}}_message_flag" add unique (message_id);
alter table "{{.prefix}}_message_flag" drop constraint if exists "{{.prefix}}_msg_flag_mid_key";

commit;
