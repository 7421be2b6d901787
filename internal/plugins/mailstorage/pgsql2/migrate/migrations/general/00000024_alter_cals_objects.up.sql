begin;

drop index cals_objects_start_uuid_idx;
create index cals_objects_uuid_idx on cals_objects(uuid);

commit;
