begin;

drop table if exists "{{.prefix}}_daily_sent_msg_count";

commit;
