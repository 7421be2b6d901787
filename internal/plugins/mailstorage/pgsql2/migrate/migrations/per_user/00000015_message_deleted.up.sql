begin;

alter table "{{.prefix}}_message" add column deleted boolean not null default false;

commit;
