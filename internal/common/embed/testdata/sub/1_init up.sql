-- a migration
select 1;
