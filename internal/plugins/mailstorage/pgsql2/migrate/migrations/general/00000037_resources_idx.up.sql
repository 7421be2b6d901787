begin;

create index res_resources_domain_idx on res_resources(domain);

commit;
