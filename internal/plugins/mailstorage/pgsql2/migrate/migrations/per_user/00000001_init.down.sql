begin;

drop procedure if exists "{{.prefix}}_imap_add_message_ts_part"(bigint, text);
drop procedure if exists "{{.prefix}}_imap_add_headers"(bigint, smallint[], text, text, text);
drop function if exists "{{.prefix}}_imap_copy_messages"(bigint, bigint, bigint);
drop function if exists "{{.prefix}}_imap_change_flags"(bigint, text, integer[]);
drop function if exists "{{.prefix}}_imap_fetch_header_fields"(bigint, smallint[], text[], boolean);
drop function if exists "{{.prefix}}_imap_fetch_headers"(bigint, smallint[]);
drop function if exists "{{.prefix}}_imap_fetch_flags"(bigint, boolean, boolean, text);

drop table if exists "{{.prefix}}_message_rules";
drop table if exists "{{.prefix}}_message_part_tsvector";
drop table if exists "{{.prefix}}_message_header";
drop table if exists "{{.prefix}}_message_flag";
drop table if exists "{{.prefix}}_flag";
drop table if exists "{{.prefix}}_envelope";
drop table if exists "{{.prefix}}_bodysrtucture";
drop table if exists "{{.prefix}}_message_payload";
drop table if exists "{{.prefix}}_message";
drop table if exists "{{.prefix}}_subscription";
drop table if exists "{{.prefix}}_folder";

commit;
