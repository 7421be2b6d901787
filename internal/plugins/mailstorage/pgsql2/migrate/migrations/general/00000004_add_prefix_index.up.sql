begin;

create index mailboxes_prefix_idx on mailboxes(prefix);

commit;
