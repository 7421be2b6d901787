begin;

alter table events_external_ft rename to events_external_approval_data;
alter table events_external_approval_data drop column updated_at;
alter table events_external_approval_data alter column timezone set default '';
alter table events_external_approval_data add column decline boolean not null default false;

commit;
