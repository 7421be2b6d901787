begin;

alter table "{{.prefix}}_folder"
  add column first_unseen_num bigint not null default 0,
  add column unseen_count bigint not null default 0,
  add column deleted_count bigint not null default 0;
update "{{.prefix}}_folder" f set
  first_unseen_num = coalesce((select min(m.num) from "{{.prefix}}_message" m left join "{{.prefix}}_message_flag" mf on mf.message_id = m.id where m.folder_id = f.id and not (coalesce(mf.flags, '{}') @> array[coalesce((select id from "{{.prefix}}_flag" where lower(name) = '\seen'), 0)])), 0),
  unseen_count = (select count(*) from "{{.prefix}}_message" m left join "{{.prefix}}_message_flag" mf on mf.message_id = m.id where m.folder_id = f.id and not (coalesce(mf.flags, '{}') @> array[coalesce((select id from "{{.prefix}}_flag" where lower(name) = '\seen'), 0)])),
  deleted_count = (select count(*) from "{{.prefix}}_message" m left join "{{.prefix}}_message_flag" mf on mf.message_id = m.id where m.folder_id = f.id and coalesce(mf.flags, '{}') @> array[coalesce((select id from "{{.prefix}}_flag" where lower(name) = '\deleted'), 0)]);

commit;
