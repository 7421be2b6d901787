begin;

alter table "sh_fol_message" add column deleted boolean not null default false;

commit;
