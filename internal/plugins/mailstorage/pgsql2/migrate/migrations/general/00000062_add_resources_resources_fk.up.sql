begin;

truncate resources_resources, resources_categories, resources_offices;
alter table resources_resources add constraint fk_resources_resources_category_id
  foreign key (category_id) references resources_categories(id) on delete cascade;
alter table resources_resources add constraint fk_resources_resources_office_id
  foreign key (office_id) references resources_offices(id) on delete cascade;

commit;
