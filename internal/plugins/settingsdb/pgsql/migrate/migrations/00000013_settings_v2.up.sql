create table settings_v2
(
    data       jsonb       not null default '{}'::jsonb,
    updated_at timestamptz not null default now(),
    -- Always the empty text: as the key it keeps the table to one row.
    empty_mark text        not null default '' primary key
);
