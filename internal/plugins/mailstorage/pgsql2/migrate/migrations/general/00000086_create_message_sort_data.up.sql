begin;

create table "sh_fol_message_sort_data" (
  message_id bigint references "sh_fol_message"(id) on delete cascade,
  subject text not null default '',
  "date" timestamp with time zone not null default now()
);
create index "sh_fol_msg_sort_data_msg_id_idx" on "sh_fol_message_sort_data"(message_id);

commit;
