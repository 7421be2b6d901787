begin;

drop index gin_settings__int_value;
drop index gin_settings__float_value;
drop index gin_settings__str_value;

commit;
