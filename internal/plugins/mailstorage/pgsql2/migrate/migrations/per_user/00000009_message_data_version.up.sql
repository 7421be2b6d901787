alter table "{{.prefix}}_message" add column data_version bigint not null default 0;
