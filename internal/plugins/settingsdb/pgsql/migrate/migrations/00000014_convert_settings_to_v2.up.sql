begin;

create table dkim
(
    domain     text        not null primary key,
    key        text        not null,
    selector   text        not null,
    created_at timestamptz not null default now()
);

create table lists
(
    list      text        not null,
    item      text        not null,
    listed_at timestamptz not null default now(),
    primary key (list, item)
);

create table migration_mode
(
    domain         text        not null primary key,
    enabled        boolean     not null default false,
    virtual_domain text        not null,
    other_servers  text[]      not null default '{}',
    created_at     timestamptz not null default now()
);
create index idx_migration_mode__virtual_domain on migration_mode (virtual_domain);

create table migration_mode_emails
(
    domain     text        not null references migration_mode (domain) on delete cascade,
    email      text        not null,
    created_at timestamptz not null default now(),
    primary key (domain, email)
);

create table cidr_access
(
    domain     text        not null primary key,
    enabled    boolean     not null default false,
    updated_at timestamptz not null default now()
);

-- The conversion of the legacy key-value rows of "settings" into the
-- settings document and the rows of the tables above goes here, in this same
-- transaction, once it is written. On a database created fresh by this
-- release "settings" is empty and there is nothing to convert.

commit;
