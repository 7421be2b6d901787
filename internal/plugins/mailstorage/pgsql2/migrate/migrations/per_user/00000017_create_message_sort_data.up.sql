begin;

create table "{{.prefix}}_message_sort_data" (
  message_id bigint references "{{.prefix}}_message"(id) on delete cascade,
  subject text not null default '',
  "date" timestamp with time zone not null default now()
);
create index "{{.prefix}}_msg_sort_data_msg_id_idx" on "{{.prefix}}_message_sort_data"(message_id);

commit;
