begin;

alter table res_bookings add column start timestamp with time zone;
alter table res_bookings add column "end" timestamp with time zone;

commit;
