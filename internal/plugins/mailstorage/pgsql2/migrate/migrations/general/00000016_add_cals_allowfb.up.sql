begin;

alter table cals_calendars add column allow_freebusy boolean not null default false;

commit;
