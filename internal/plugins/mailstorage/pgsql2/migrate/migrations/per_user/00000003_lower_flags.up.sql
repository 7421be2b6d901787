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

commit;
