alter table moderated_messages add column if not exists moderator text not null default '';
