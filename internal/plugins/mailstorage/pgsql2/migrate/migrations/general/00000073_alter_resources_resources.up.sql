begin;

alter table resources_resources add column script text;

commit;
