begin;

create or replace function orvo_union_array(arr1 integer[], arr2 integer[]) returns integer[] language sql immutable as $$
  select array_agg(distinct v) from unnest(arr1 || arr2) as v;
$$;

create or replace function orvo_exclude_from_array(arr integer[], exclude integer[]) returns integer[] language sql immutable as $$
  select array_agg(v) from unnest(arr) as v where not (v = any(coalesce(exclude, '{}')));
$$;

commit;
