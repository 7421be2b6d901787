begin;

truncate table tasks;

commit;
