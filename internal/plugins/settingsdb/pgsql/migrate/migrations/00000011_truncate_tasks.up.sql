truncate table tasks;
