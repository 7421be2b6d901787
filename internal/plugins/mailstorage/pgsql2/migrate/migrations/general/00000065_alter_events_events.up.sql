begin;

truncate events_events;
alter table events_events add column cal_object_uid text not null;

commit;
