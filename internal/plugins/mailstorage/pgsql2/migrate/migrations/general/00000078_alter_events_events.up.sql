begin;

create index events_events_approval_created_at_idx on events_events(approval_created_at);

commit;
