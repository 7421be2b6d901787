begin;

create extension if not exists pgcrypto;

-- A ULID text (Crockford's base 32, either case) as its 16 bytes: 48 bits of
-- time in milliseconds, then 80 random bits. The first character carries
-- only 3 bits, so the text is 130 bits of which the top 2 are zero.
create or replace function parse_ulid(ulid text) returns bytea
    language plpgsql
    immutable
as
$$
declare
    alphabet constant text := '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
    vals     int[]         := array []::int[];
    bytes    bytea         := decode(repeat('00', 16), 'hex');
    pos      int;
    b        int;
begin
    if ulid is null or ulid !~* '^[0-7][0-9ABCDEFGHJKMNPQRSTVWXYZ]{25}$' then
        raise exception 'Invalid ULID: %', ulid;
    end if;
    for i in 1..26
        loop
            vals := vals || (strpos(alphabet, upper(substr(ulid, i, 1))) - 1);
        end loop;
    for i in 0..15
        loop
            b := 0;
            for j in 0..7
                loop
                    pos := i * 8 + j + 2;
                    b := (b << 1) | ((vals[pos / 5 + 1] >> (4 - pos % 5)) & 1);
                end loop;
            bytes := set_byte(bytes, i, b);
        end loop;
    return bytes;
end
$$;

-- A new ULID in the byte layout of a uuid: the wall-clock time of the call,
-- so that identifiers made later in one transaction still sort later.
create or replace function generate_ulid() returns uuid
    language plpgsql
    volatile
as
$$
declare
    alphabet constant text := '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
    ms       bigint        := floor(extract(epoch from clock_timestamp()) * 1000)::bigint;
    bytes    bytea;
    txt      text          := '';
    pos      int;
    v        int;
begin
    bytes := decode(lpad(to_hex(ms & 281474976710655), 12, '0'), 'hex') || gen_random_bytes(10);
    for i in 0..25
        loop
            v := 0;
            for j in 0..4
                loop
                    pos := i * 5 + j - 2;
                    v := v << 1;
                    if pos >= 0 then
                        v := v | ((get_byte(bytes, pos / 8) >> (7 - pos % 8)) & 1);
                    end if;
                end loop;
            txt := txt || substr(alphabet, v + 1, 1);
        end loop;
    return encode(parse_ulid(txt), 'hex')::uuid;
end
$$;

commit;
