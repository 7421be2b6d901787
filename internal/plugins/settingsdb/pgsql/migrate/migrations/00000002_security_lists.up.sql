begin;

create table failed_auth
(
    ip              text        not null primary key,
    attempts        bigint      not null default 1,
    last_attempt_at timestamptz not null default now()
);
create index idx_failed__last_attempt_at on failed_auth using brin (last_attempt_at);

create table banned
(
    ip        text        not null primary key,
    banned_at timestamptz not null default now()
);
create index idx_banned__banned_at on banned using brin (banned_at);

-- Bans and failed logins used to be kept as key-value rows; they now have tables of their own.
delete from settings
where starts_with(name, 'security|failedAuth')
   or starts_with(name, 'security|banned');

commit;
