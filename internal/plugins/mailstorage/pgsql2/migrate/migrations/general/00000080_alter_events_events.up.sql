begin;

alter table events_external_approval_data drop constraint events_external_ft_domain_email_key;

commit;
