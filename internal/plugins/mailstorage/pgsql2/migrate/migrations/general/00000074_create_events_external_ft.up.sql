begin;

create table events_external_ft (
  token text primary key,
  domain text not null,
  event_id bigint not null references events_events(id) on delete cascade,
  email text not null,
  timezone text not null default '+03',
  ft_data jsonb not null default '{}',
  updated_at timestamp with time zone,
  unique (domain, email),
  unique (domain, token)
);

commit;
