begin;

-- The message's own header fields, name and raw value after one another in
-- their order, beside its envelope: a FETCH of its header or of some of its
-- fields reads this one value instead of every header row of the message.
alter table "sh_fol_envelope" add column if not exists fields text[];
update "sh_fol_envelope" as e set fields = coalesce((
  select array_agg(u.v order by h.id, u.o) from "sh_fol_message_header" as h
  cross join lateral unnest(array[h.name, h.raw_value]) with ordinality as u(v, o)
  where h.message_id = e.message_id and h.section = '{}'), '{}');
alter table "sh_fol_envelope" alter column fields set not null;

commit;
