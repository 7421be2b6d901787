begin;

alter table cals_objects add column transparent boolean not null default false;

commit;
