begin;

alter table "sh_fol_message" add column uid bigint, add column num bigint;
update "sh_fol_message" m set num = s.rn, uid = m.id
  from (select id, row_number() over (partition by folder_id order by id) as rn from "sh_fol_message") s
  where s.id = m.id;
alter table "sh_fol_message" alter column uid set not null, alter column num set not null;
create unique index "sh_fol_message_fid_uid_uidx" on "sh_fol_message"(folder_id, uid);
create index "sh_fol_message_fid_num_idx" on "sh_fol_message"(folder_id, num);
alter table "sh_fol_folder" add column uid_next bigint not null default 1, add column msg_count bigint not null default 0;
update "sh_fol_folder" f set uid_next = s.top + 1, msg_count = s.cnt
  from (select folder_id, max(uid) as top, count(*) as cnt from "sh_fol_message" group by folder_id) s
  where s.folder_id = f.id;

commit;
