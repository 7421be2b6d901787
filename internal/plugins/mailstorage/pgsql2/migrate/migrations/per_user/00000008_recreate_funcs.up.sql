begin;

create or replace function "{{.prefix}}_imap_fetch_flags"(m_id bigint, set_seen boolean, flags_requested boolean, seen_flag text)
returns text[] language plpgsql as $$
declare
  seen_id integer;
  cur integer[];
  res text[];
begin
  select id into seen_id from "{{.prefix}}_flag" where lower(name) = lower(seen_flag);
  select flags into cur from "{{.prefix}}_message_flag" where message_id = m_id;
  if flags_requested or (set_seen and seen_id is not null and not (coalesce(cur, '{}') @> array[seen_id])) then
    if set_seen and seen_id is not null then
      update "{{.prefix}}_message_flag" set flags = orvo_sort_asc(array_append(coalesce(flags, '{}'), seen_id)) where message_id = m_id;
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

create or replace function "{{.prefix}}_imap_change_flags"(m_id bigint, op text, flag_ids integer[])
returns text[] language plpgsql as $$
declare
  old integer[];
  new integer[];
  res text[];
begin
  select flags into old from "{{.prefix}}_message_flag" where message_id = m_id;
  if op = '+' then
    new := orvo_sort_asc(orvo_union_array(coalesce(old, '{}'), flag_ids));
  elsif op = '-' then
    new := orvo_sort_asc(orvo_exclude_from_array(coalesce(old, '{}'), flag_ids));
  else
    new := orvo_sort_asc(flag_ids);
  end if;
  update "{{.prefix}}_message_flag" set flags = new where message_id = m_id and flags is distinct from new;
  if old is not distinct from new then
    return array[''];
  end if;
  select array['*'] || coalesce(array_agg(name order by name), '{}') into res from "{{.prefix}}_flag" where id = any(new);
  return res;
end
$$;

commit;
