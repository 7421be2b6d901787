begin;

-- A text read as a timestamp with time zone, or null when the database
-- cannot read it (an unknown month name or zone, a day out of range), so
-- that one unreadable Date header cannot fail a whole search.
create or replace function orvo_safe_timestamptz(t text) returns timestamptz language plpgsql stable as $$
begin
  if t is null then
    return null;
  end if;
  return t::timestamptz;
exception when others then
  return null;
end
$$;

commit;
