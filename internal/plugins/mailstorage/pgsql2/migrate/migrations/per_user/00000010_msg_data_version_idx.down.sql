drop index if exists "{{.prefix}}_msg_dat_ver_idx";
