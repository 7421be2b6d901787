begin;

alter table "sh_fol_folder"
  add column first_unseen_num bigint not null default 0,
  add column unseen_count bigint not null default 0,
  add column deleted_count bigint not null default 0;
update "sh_fol_folder" f set
  first_unseen_num = coalesce((select min(m.num) from "sh_fol_message" m left join "sh_fol_message_flag" mf on mf.message_id = m.id where m.folder_id = f.id and not (coalesce(mf.flags, '{}') @> array[coalesce((select id from "sh_fol_flag" where lower(name) = '\seen'), 0)])), 0),
  unseen_count = (select count(*) from "sh_fol_message" m left join "sh_fol_message_flag" mf on mf.message_id = m.id where m.folder_id = f.id and not (coalesce(mf.flags, '{}') @> array[coalesce((select id from "sh_fol_flag" where lower(name) = '\seen'), 0)])),
  deleted_count = (select count(*) from "sh_fol_message" m left join "sh_fol_message_flag" mf on mf.message_id = m.id where m.folder_id = f.id and coalesce(mf.flags, '{}') @> array[coalesce((select id from "sh_fol_flag" where lower(name) = '\deleted'), 0)]);

commit;
