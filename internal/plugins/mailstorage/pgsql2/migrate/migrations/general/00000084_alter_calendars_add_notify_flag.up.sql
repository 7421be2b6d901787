begin;

alter table cals_calendars add column notify_all_with_access boolean not null default false;

commit;
