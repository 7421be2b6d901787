begin;

-- Data migrations record their progress per mail domain: several domains
-- may share one main storage database, and each walks only its own
-- mailboxes. The single row so far stays with the domain when it is the
-- only one registered here; otherwise every domain starts again from
-- version 0, which costs a count per mailbox and rewrites only messages
-- still below each version.
alter table data_version add column domain text not null default '';
update data_version set domain = d.domain
  from (select min(domain) as domain from mailboxes having count(distinct domain) = 1) d;
delete from data_version where domain = '';
alter table data_version alter column domain drop default;
alter table data_version add constraint data_version_pkey primary key (domain);

commit;
