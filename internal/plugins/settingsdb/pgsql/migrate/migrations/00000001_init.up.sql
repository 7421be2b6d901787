begin;

create table if not exists settings
(
    name        text primary key,
    int_value   bigint[],
    float_value double precision[],
    str_value   text[],
    bool_value  boolean
);

commit;
