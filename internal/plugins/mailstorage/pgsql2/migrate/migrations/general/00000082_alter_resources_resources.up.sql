begin;

alter table resources_resources add column transparent_cal_objects boolean not null default false;

commit;
