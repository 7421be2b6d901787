begin;

alter table outcoming_global_rules rename to outgoing_global_rules;

commit;
