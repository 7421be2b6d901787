create index sh_fol_msg_dat_ver_idx on "sh_fol_message"(data_version);
