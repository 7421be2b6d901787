begin;

alter table events_events add column include_creator boolean not null default false;

commit;
