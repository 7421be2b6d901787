begin;

create index cals_objects_data_object_idx on cals_objects_data(object_id);
create index cals_calendars_objects_object_idx on cals_calendars_objects(object_id);
create index cals_calendars_objects_cal_idx on cals_calendars_objects(cal_id);
create index cals_objects_start_name_idx on cals_objects(start, name);
create index cals_objects_name_idx on cals_objects(name);
alter table cals_objects_data add constraint cals_objects_data_unique_idx unique (object_id);
alter table cals_calendars_objects add constraint cals_calendars_objects_unique_idx unique (cal_id, object_id);
alter table cals_objects add constraint cals_objects_unique_idx unique (name);

commit;
