begin;

create index "{{.prefix}}_msg_flag_flags_gin" on "{{.prefix}}_message_flag" using gin(flags);
create index "{{.prefix}}_msg_hdr_raw_msg_id_idx" on "{{.prefix}}_message_header"(raw_value) where lower(name) = 'message-id';

commit;
