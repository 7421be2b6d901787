begin;

-- Names of a mailbox's prefix and these suffixes were longer than the 63
-- bytes PostgreSQL keeps of a name: it cut them, and two such names could
-- meet in one cut form. Written in full, the old names read as their cut
-- form here too.
alter function "{{.prefix}}_imap_fetch_header_fields"(bigint, smallint[], text[], boolean)
  rename to "{{.prefix}}_imap_fetch_hdr_fields";
alter procedure "{{.prefix}}_imap_add_message_ts_part"(bigint, text)
  rename to "{{.prefix}}_imap_add_ts_part";
alter index "{{.prefix}}_flag_lower_name_uniq_idx" rename to "{{.prefix}}_flag_lwr_name_uidx";
alter index "{{.prefix}}_msg_hdr_msg_lwr_name_idx" rename to "{{.prefix}}_msg_hdr_lwr_name_idx";
alter index "{{.prefix}}_msg_sort_data_msg_id_idx" rename to "{{.prefix}}_msg_sort_msg_id_idx";

commit;
