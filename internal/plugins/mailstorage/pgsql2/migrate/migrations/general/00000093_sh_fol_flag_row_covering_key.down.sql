begin;

alter table "sh_fol_message_flag"
  add constraint "sh_fol_message_flag_message_id_key" unique (message_id);
alter table "sh_fol_message_flag" drop constraint if exists "sh_fol_msg_flag_mid_key";

commit;
