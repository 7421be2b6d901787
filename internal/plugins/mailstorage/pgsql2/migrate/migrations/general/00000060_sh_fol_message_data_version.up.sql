alter table "sh_fol_message" add column data_version bigint not null default 0;
