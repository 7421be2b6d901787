begin;

delete from cals_calendars c where not exists (select 1 from cals_calendars_access a where a.cal_id = c.id and a.is_owner);
delete from cals_calendars_access a where not exists (select 1 from cals_calendars c where c.id = a.cal_id);
delete from cals_objects o where not exists (select 1 from cals_calendars c where c.id = o.cal_id);
delete from cals_objects_data d where not exists (select 1 from cals_objects o where o.id = d.object_id);

commit;
