create or replace function "{{.prefix}}_imap_copy_messages"(m_id bigint, dst_folder_id bigint, quota bigint)
returns bigint language plpgsql as $$
declare
  used bigint;
  msg_size integer;
  new_id bigint;
begin
  select size into msg_size from "{{.prefix}}_message" where id = m_id;
  select coalesce(sum(size), 0) into used from "{{.prefix}}_message";
  if quota > 0 and used + msg_size > quota then
    raise exception 'quota exceeded';
  end if;
  insert into "{{.prefix}}_message"(folder_id, date, size)
    select dst_folder_id, date, size from "{{.prefix}}_message" where id = m_id returning id into new_id;
  insert into "{{.prefix}}_message_payload"(message_id, data) select new_id, data from "{{.prefix}}_message_payload" where message_id = m_id;
  insert into "{{.prefix}}_bodysrtucture"(message_id, struct, struct_ext) select new_id, struct, struct_ext from "{{.prefix}}_bodysrtucture" where message_id = m_id;
  insert into "{{.prefix}}_envelope"(message_id, data) select new_id, data from "{{.prefix}}_envelope" where message_id = m_id;
  insert into "{{.prefix}}_message_flag"(message_id, flags) select new_id, flags from "{{.prefix}}_message_flag" where message_id = m_id;
  insert into "{{.prefix}}_message_header"(message_id, section, name, raw_value, ts_field)
    select new_id, section, name, raw_value, ts_field from "{{.prefix}}_message_header" where message_id = m_id order by id;
  insert into "{{.prefix}}_message_part_tsvector"(message_id, ts_field) select new_id, ts_field from "{{.prefix}}_message_part_tsvector" where message_id = m_id;
  return new_id;
end
$$;
