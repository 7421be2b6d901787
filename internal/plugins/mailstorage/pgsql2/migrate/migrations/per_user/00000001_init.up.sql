begin;

create table "{{.prefix}}_folder" (
  id bigserial primary key,
  uidvalidity bigint default floor(random() * 2^32)::bigint,
  name text not null unique
);

create table "{{.prefix}}_subscription" (
  id bigserial primary key,
  folder_id bigint unique references "{{.prefix}}_folder"(id) on delete cascade
);

create table "{{.prefix}}_message" (
  id bigserial primary key,
  folder_id bigint references "{{.prefix}}_folder"(id) on delete cascade,
  date integer not null,
  size integer not null
);
create index "{{.prefix}}_msg_fid_idx" on "{{.prefix}}_message"(folder_id);

create table "{{.prefix}}_message_payload" (
  message_id bigint unique references "{{.prefix}}_message"(id) on delete cascade,
  data bytea not null
);

create table "{{.prefix}}_bodysrtucture" (
  id bigserial primary key,
  message_id bigint unique references "{{.prefix}}_message"(id) on delete cascade,
  struct text,
  struct_ext text
);

create table "{{.prefix}}_envelope" (
  id bigserial primary key,
  message_id bigint unique references "{{.prefix}}_message"(id) on delete cascade,
  data text not null
);

create table "{{.prefix}}_flag" (
  id serial primary key,
  name text not null
);
create unique index "{{.prefix}}_flag_lower_name_uniq_idx" on "{{.prefix}}_flag"(lower(name));

create table "{{.prefix}}_message_flag" (
  id bigserial primary key,
  message_id bigint unique references "{{.prefix}}_message"(id) on delete cascade,
  flags integer[] default '{}'
);

create table "{{.prefix}}_message_header" (
  id bigserial primary key,
  message_id bigint references "{{.prefix}}_message"(id) on delete cascade,
  section smallint[] default '{}',
  name text not null,
  raw_value text not null,
  ts_field tsvector
);
create index "{{.prefix}}_msg_hdr_msg_lwr_name_idx" on "{{.prefix}}_message_header"(message_id, lower(name));

create table "{{.prefix}}_message_part_tsvector" (
  id bigserial primary key,
  message_id bigint references "{{.prefix}}_message"(id) on delete cascade,
  ts_field tsvector
);

create table "{{.prefix}}_message_rules" (
  id bigserial primary key,
  rule text not null
);

create or replace function "{{.prefix}}_imap_fetch_flags"(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text)
returns text[] language plpgsql as $$
declare
  seen_id integer;
  cur integer[];
  res text[];
begin
  select id into seen_id from "{{.prefix}}_flag" where name = seen_flag;
  select flags into cur from "{{.prefix}}_message_flag" where message_id = m_id;
  if flags_requested or (set_seen and seen_id is not null and not (coalesce(cur, '{}') @> array[seen_id])) then
    if set_seen and seen_id is not null then
      update "{{.prefix}}_message_flag" set flags = (select coalesce(array_agg(distinct v order by v), '{}'::integer[]) from unnest(array_append(coalesce(flags, '{}'), seen_id)) as v) where message_id = m_id;
    end if;
    select array_agg(f.name order by t.ord) into res
      from "{{.prefix}}_message_flag" mf
      cross join lateral unnest(mf.flags) with ordinality as t(fid, ord)
      join "{{.prefix}}_flag" f on f.id = t.fid
      where mf.message_id = m_id;
    return coalesce(res, '{}');
  end if;
  return null;
end
$$;

create or replace function "{{.prefix}}_imap_fetch_headers"(m_id bigint, sec smallint[])
returns text[][] language plpgsql as $$
declare
  res text[][];
begin
  select array_agg(array[name, raw_value] order by id) into res
    from "{{.prefix}}_message_header" where message_id = m_id and section = sec;
  return res;
end
$$;

create or replace function "{{.prefix}}_imap_fetch_header_fields"(m_id bigint, sec smallint[], h_names text[], inverse_res boolean)
returns text[][] language plpgsql as $$
declare
  res text[][];
begin
  select array_agg(array[name, raw_value] order by id) into res
    from "{{.prefix}}_message_header"
    where message_id = m_id and section = sec and (lower(name) = any(h_names)) <> inverse_res;
  return res;
end
$$;

create or replace procedure "{{.prefix}}_imap_add_headers"(m_id bigint, sec smallint[], h_name text, h_raw text, h_dec_val text)
language plpgsql as $$
begin
  begin
    insert into "{{.prefix}}_message_header"(message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', h_dec_val));
  exception when others then
    insert into "{{.prefix}}_message_header"(message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', ' '));
  end;
end
$$;

create or replace procedure "{{.prefix}}_imap_add_message_ts_part"(m_id bigint, part_text text)
language plpgsql as $$
begin
  insert into "{{.prefix}}_message_part_tsvector"(message_id, ts_field) values (m_id, to_tsvector('russian', part_text));
end
$$;

create or replace function "{{.prefix}}_imap_change_flags"(m_id bigint, op text, flag_ids integer[])
returns text[] language plpgsql as $$
declare
  old integer[];
  new integer[];
  res text[];
begin
  select flags into old from "{{.prefix}}_message_flag" where message_id = m_id;
  if op = '+' then
    new := (select coalesce(array_agg(distinct v order by v), '{}'::integer[]) from unnest(coalesce(old, '{}') || flag_ids) as v);
  elsif op = '-' then
    new := (select coalesce(array_agg(distinct v order by v), '{}'::integer[]) from unnest(coalesce(old, '{}')) as v where not (v = any(coalesce(flag_ids, '{}'))));
  else
    new := (select coalesce(array_agg(distinct v order by v), '{}'::integer[]) from unnest(flag_ids) as v);
  end if;
  update "{{.prefix}}_message_flag" set flags = new where message_id = m_id and flags is distinct from new;
  if old is not distinct from new then
    return array[''];
  end if;
  select array['*'] || coalesce(array_agg(name order by name), '{}') into res from "{{.prefix}}_flag" where id = any(new);
  return res;
end
$$;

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

commit;
