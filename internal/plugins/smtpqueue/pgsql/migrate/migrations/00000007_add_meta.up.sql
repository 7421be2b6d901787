alter table smtp_queue add column meta jsonb not null default '{}';
