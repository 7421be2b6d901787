begin;

alter table mailboxes add column multistorage_access_key text not null default '';
create index mailboxes_multistorage_access_key_idx on mailboxes(multistorage_access_key);

commit;
