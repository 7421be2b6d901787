begin;

create index "{{.prefix}}_mpt_tsvector" on "{{.prefix}}_message_part_tsvector" using gin(ts_field);
create index "{{.prefix}}_mh_tsvector" on "{{.prefix}}_message_header" using gin(ts_field);

commit;
