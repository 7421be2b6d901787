begin;

create or replace function orvo_exclude_from_array(arr integer[], exclude integer[]) returns integer[] language sql immutable as $$
  select coalesce(array_agg(v), '{}'::integer[]) from unnest(arr) as v where not (v = any(coalesce(exclude, '{}')));
$$;

commit;
