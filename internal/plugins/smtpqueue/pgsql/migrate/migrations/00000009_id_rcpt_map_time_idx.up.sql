-- Every duplicate check first deletes the records older than a week; without
-- this index each check reads the whole table of a week's deliveries.
create index if not exists id_rcpt_map_time_idx on id_rcpt_map (time);
