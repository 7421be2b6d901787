begin;

alter table cals_calendars add column color varchar(7) not null default '#007bff';

commit;
