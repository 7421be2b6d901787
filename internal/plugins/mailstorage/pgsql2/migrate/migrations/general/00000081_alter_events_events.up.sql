begin;

alter table events_events add column resources_scripts_contexts jsonb not null default '{}';

commit;
