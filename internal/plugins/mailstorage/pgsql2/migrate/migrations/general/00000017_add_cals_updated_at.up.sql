begin;

alter table cals_calendars add column updated_at timestamp with time zone not null default now();

commit;
