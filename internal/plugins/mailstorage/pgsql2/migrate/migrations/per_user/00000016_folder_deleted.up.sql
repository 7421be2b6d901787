begin;

alter table "{{.prefix}}_folder" add column deleted boolean not null default false;

commit;
