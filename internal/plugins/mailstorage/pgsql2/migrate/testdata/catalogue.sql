\pset footer off
select 'column', table_name, column_name, udt_name, is_nullable, coalesce(column_default, '')
  from information_schema.columns where table_schema = 'public'
  order by table_name, ordinal_position;
select 'index', tablename, indexname, indexdef from pg_indexes where schemaname = 'public'
  order by tablename, indexname;
select 'constraint', conrelid::regclass::text, conname, pg_get_constraintdef(oid)
  from pg_constraint where connamespace = 'public'::regnamespace
  order by conrelid::regclass::text, conname;
select 'routine', proname, prokind, pg_get_function_identity_arguments(oid),
       coalesce(pg_get_function_result(oid), '')
  from pg_proc where pronamespace = 'public'::regnamespace
  order by proname, pg_get_function_identity_arguments(oid);
