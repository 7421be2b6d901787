begin;

drop table if exists "{{.prefix}}_message_sort_data";

commit;
