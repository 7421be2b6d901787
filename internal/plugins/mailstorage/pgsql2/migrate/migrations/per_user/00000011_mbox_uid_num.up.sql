begin;

alter table "{{.prefix}}_message" add column uid bigint, add column num bigint;
update "{{.prefix}}_message" m set num = s.rn, uid = m.id
  from (select id, row_number() over (partition by folder_id order by id) as rn from "{{.prefix}}_message") s
  where s.id = m.id;
alter table "{{.prefix}}_message" alter column uid set not null, alter column num set not null;
create unique index "{{.prefix}}_msg_fid_uid_uidx" on "{{.prefix}}_message"(folder_id, uid);
create index "{{.prefix}}_msg_fid_num_idx" on "{{.prefix}}_message"(folder_id, num);
alter table "{{.prefix}}_folder" add column uid_next bigint not null default 1, add column msg_count bigint not null default 0;
update "{{.prefix}}_folder" f set uid_next = s.top + 1, msg_count = s.cnt
  from (select folder_id, max(uid) as top, count(*) as cnt from "{{.prefix}}_message" group by folder_id) s
  where s.folder_id = f.id;

commit;
