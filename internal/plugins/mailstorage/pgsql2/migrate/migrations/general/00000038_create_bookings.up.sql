begin;

create table res_bookings (
  id bigserial primary key,
  domain text not null,
  cal_object_id bigint not null
);
create table res_bookings_resources (
  booking_id bigint not null,
  resource_id bigint not null,
  unique (booking_id, resource_id)
);

commit;
