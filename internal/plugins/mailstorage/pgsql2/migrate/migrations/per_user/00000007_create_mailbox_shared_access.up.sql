begin;

create table "{{.prefix}}_mailbox_shared_access" (
  access_to text primary key,
  type text not null,
  created_at timestamp with time zone not null default CURRENT_TIMESTAMP
);

commit;
