begin;

alter table events_events
  add column approval_duration_mins bigint not null default 0,
  add column approval_start_time timestamp with time zone,
  add column approval_search_depth text not null default '',
  add column approval_created_at timestamp with time zone;

commit;
