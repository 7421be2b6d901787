begin;

create or replace function orvo_sort_asc(arr integer[]) returns integer[] language sql immutable as $$
  select array_agg(v order by v) from unnest(arr) as v;
$$;

create or replace function orvo_union_array(arr1 integer[], arr2 integer[]) returns integer[] language sql immutable as $$
  select array_agg(distinct v) from unnest(arr1 || arr2) as v;
$$;

create or replace function orvo_exclude_from_array(arr integer[], exclude integer[]) returns integer[] language sql immutable as $$
  select array_agg(v) from unnest(arr) as v where not (v = any(coalesce(exclude, '{}')));
$$;

create table "sh_fol_folder" (
  id bigserial primary key,
  uidvalidity bigint default floor(random() * 2^32)::bigint,
  name text not null unique,
  creator varchar(255) not null default ''
);

create table "sh_fol_subscription" (
  id bigserial primary key,
  folder_id bigint unique references "sh_fol_folder"(id) on delete cascade
);

create table "sh_fol_message" (
  id bigserial primary key,
  folder_id bigint references "sh_fol_folder"(id) on delete cascade,
  date integer not null,
  size integer not null
);
create index "sh_fol_msg_fid_idx" on "sh_fol_message"(folder_id);

create table "sh_fol_message_payload" (
  message_id bigint unique references "sh_fol_message"(id) on delete cascade,
  data bytea not null
);

create table "sh_fol_bodysrtucture" (
  id bigserial primary key,
  message_id bigint unique references "sh_fol_message"(id) on delete cascade,
  struct text,
  struct_ext text
);

create table "sh_fol_envelope" (
  id bigserial primary key,
  message_id bigint unique references "sh_fol_message"(id) on delete cascade,
  data text not null
);

create table "sh_fol_flag" (
  id serial primary key,
  name text not null
);
create unique index "sh_fol_flag_lower_name_uniq_idx" on "sh_fol_flag"(lower(name));

create table "sh_fol_message_flag" (
  id bigserial primary key,
  message_id bigint unique references "sh_fol_message"(id) on delete cascade,
  flags integer[] default '{}'
);

create table "sh_fol_message_header" (
  id bigserial primary key,
  message_id bigint references "sh_fol_message"(id) on delete cascade,
  section smallint[] default '{}',
  name text not null,
  raw_value text not null,
  ts_field tsvector
);
create index "sh_fol_msg_hdr_msg_lwr_name_idx" on "sh_fol_message_header"(message_id, lower(name));

create table "sh_fol_message_part_tsvector" (
  id bigserial primary key,
  message_id bigint references "sh_fol_message"(id) on delete cascade,
  ts_field tsvector
);

create table "sh_fol_message_rules" (
  id bigserial primary key,
  rule text not null
);
create index sh_fol_folder_creator_id on "sh_fol_folder"(creator);

create or replace function "sh_fol_imap_fetch_flags"(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text)
returns text[] language plpgsql as $$
declare
  seen_id integer;
  cur integer[];
  res text[];
begin
  select id into seen_id from "sh_fol_flag" where name = seen_flag;
  select flags into cur from "sh_fol_message_flag" where message_id = m_id;
  if flags_requested or (set_seen and seen_id is not null and not (coalesce(cur, '{}') @> array[seen_id])) then
    if set_seen and seen_id is not null then
      update "sh_fol_message_flag" set flags = (select coalesce(array_agg(distinct v order by v), '{}'::integer[]) from unnest(array_append(coalesce(flags, '{}'), seen_id)) as v) where message_id = m_id;
    end if;
    select array_agg(f.name order by t.ord) into res
      from "sh_fol_message_flag" mf
      cross join lateral unnest(mf.flags) with ordinality as t(fid, ord)
      join "sh_fol_flag" f on f.id = t.fid
      where mf.message_id = m_id;
    return coalesce(res, '{}');
  end if;
  return null;
end
$$;

create or replace function "sh_fol_imap_fetch_headers"(m_id bigint, sec smallint[])
returns text[][] language plpgsql as $$
declare
  res text[][];
begin
  select array_agg(array[name, raw_value] order by id) into res
    from "sh_fol_message_header" where message_id = m_id and section = sec;
  return res;
end
$$;

create or replace function "sh_fol_imap_fetch_header_fields"(m_id bigint, sec smallint[], h_names text[], inverse_res boolean)
returns text[][] language plpgsql as $$
declare
  res text[][];
begin
  select array_agg(array[name, raw_value] order by id) into res
    from "sh_fol_message_header"
    where message_id = m_id and section = sec and (lower(name) = any(h_names)) <> inverse_res;
  return res;
end
$$;

create or replace procedure "sh_fol_imap_add_headers"(m_id bigint, sec smallint[], h_name text, h_raw text, h_dec_val text)
language plpgsql as $$
begin
  begin
    insert into "sh_fol_message_header"(message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', h_dec_val));
  exception when others then
    insert into "sh_fol_message_header"(message_id, section, name, raw_value, ts_field)
      values (m_id, sec, h_name, h_raw, to_tsvector('russian', ' '));
  end;
end
$$;

create or replace procedure "sh_fol_imap_add_message_ts_part"(m_id bigint, part_text text)
language plpgsql as $$
begin
  insert into "sh_fol_message_part_tsvector"(message_id, ts_field) values (m_id, to_tsvector('russian', part_text));
end
$$;

create or replace function "sh_fol_imap_change_flags"(m_id bigint, op text, flag_ids integer[])
returns text[] language plpgsql as $$
declare
  old integer[];
  new integer[];
  res text[];
begin
  select flags into old from "sh_fol_message_flag" where message_id = m_id;
  if op = '+' then
    new := (select coalesce(array_agg(distinct v order by v), '{}'::integer[]) from unnest(coalesce(old, '{}') || flag_ids) as v);
  elsif op = '-' then
    new := (select coalesce(array_agg(distinct v order by v), '{}'::integer[]) from unnest(coalesce(old, '{}')) as v where not (v = any(coalesce(flag_ids, '{}'))));
  else
    new := (select coalesce(array_agg(distinct v order by v), '{}'::integer[]) from unnest(flag_ids) as v);
  end if;
  update "sh_fol_message_flag" set flags = new where message_id = m_id and flags is distinct from new;
  if old is not distinct from new then
    return array[''];
  end if;
  select array['*'] || coalesce(array_agg(name order by name), '{}') into res from "sh_fol_flag" where id = any(new);
  return res;
end
$$;

commit;
