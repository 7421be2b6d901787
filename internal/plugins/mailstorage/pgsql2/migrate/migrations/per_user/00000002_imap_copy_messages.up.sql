drop function if exists "{{.prefix}}_imap_copy_messages"(bigint, bigint, bigint);
