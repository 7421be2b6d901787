begin;

alter table resources_categories add column script boolean not null default false;

commit;
