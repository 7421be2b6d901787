begin;

-- A FETCH of the flags finds each message's flag row by its message id;
-- with the flags in that key's index the row itself is not read where the
-- table's pages are all visible, as they are in a mailbox at rest.
alter table "{{.prefix}}_message_flag"
  add constraint "{{.prefix}}_msg_flag_mid_key" unique (message_id) include (flags);
do $$
declare c name;
begin
  for c in select conname from pg_constraint
           where conrelid = '"{{.prefix}}_message_flag"'::regclass and contype = 'u'
             and pg_get_constraintdef(oid) = 'UNIQUE (message_id)'
             and conname <> '{{.prefix}}_msg_flag_mid_key'
  loop
    execute format('alter table %I drop constraint %I', '{{.prefix}}_message_flag', c);
  end loop;
end $$;

commit;
