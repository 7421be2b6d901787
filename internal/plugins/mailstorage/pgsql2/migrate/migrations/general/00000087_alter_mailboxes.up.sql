begin;

alter table mailboxes add column zarn_settings jsonb not null default '{}';

commit;
