create index "{{.prefix}}_msg_dat_ver_idx" on "{{.prefix}}_message"(data_version);
