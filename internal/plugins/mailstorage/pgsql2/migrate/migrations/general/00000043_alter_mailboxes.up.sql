begin;

alter table mailboxes add column archived boolean not null default false;

commit;
