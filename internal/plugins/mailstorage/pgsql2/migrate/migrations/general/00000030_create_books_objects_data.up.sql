begin;

create table books_objects_data (
  object_id bigserial,
  data jsonb not null default '{}',
  constraint books_objects_data_pkey primary key (object_id),
  constraint books_objects_data_unique_idx unique (object_id)
);
create index books_objects_data_object_idx on books_objects_data(object_id);

commit;
