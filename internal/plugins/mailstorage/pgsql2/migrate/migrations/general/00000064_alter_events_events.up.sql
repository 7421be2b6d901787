begin;

alter table events_events add column resources_ids jsonb not null default '[]';

commit;
