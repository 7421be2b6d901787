-- Back to one full copy of the message per row.
begin;

create table message_payload
(
    smtp_queue_id char(32) references smtp_queue (id) on delete cascade,
    data          bytea not null
);

create unique index msg_pl_smtp_q_id_uniq_idx on message_payload (smtp_queue_id);

insert into message_payload (smtp_queue_id, data)
select q.id, q.header || p.data
from smtp_queue q
         join queue_payload p on p.id = q.payload_id;

drop trigger smtp_queue_payload_last_row on smtp_queue;
drop function smtp_queue_drop_payloads();
alter table smtp_queue
    drop column payload_id,
    drop column header;
drop table queue_payload;

commit;
