begin;

create extension if not exists pgcrypto;

-- The 16 bytes of a ULID given in its 26-character Crockford base-32 text
-- (any case).
create or replace function parse_ulid(ulid text) returns bytea as
$$
declare
    alphabet constant text := '0123456789ABCDEFGHJKMNPQRSTVWXYZ';
    bits     varbit := B'';
    result   bytea := '\x00000000000000000000000000000000'::bytea;
    i        int;
begin
    if not coalesce(ulid ~* '^[0-7][0-9ABCDEFGHJKMNPQRSTVWXYZ]{25}$', false) then
        raise exception 'Invalid ULID: %', ulid;
    end if;
    for i in 1..26 loop
        bits := bits || (strpos(alphabet, upper(substr(ulid, i, 1))) - 1)::bit(5);
    end loop;
    -- 26 characters carry 130 bits; the first two are always zero.
    bits := substring(bits from 3);
    for i in 0..15 loop
        result := set_byte(result, i, substring(bits from i * 8 + 1 for 8)::bit(8)::int);
    end loop;
    return result;
end
$$ language plpgsql immutable;

-- A new ULID as a UUID: the current Unix time in milliseconds (read at the
-- call, not at the start of the transaction), then 10 random bytes, so that
-- keys sort by creation time.
create or replace function generate_ulid() returns uuid as
$$
declare
    ms bigint := floor(extract(epoch from clock_timestamp()) * 1000);
begin
    return encode(decode(lpad(to_hex(ms), 12, '0'), 'hex') || gen_random_bytes(10), 'hex')::uuid;
end
$$ language plpgsql volatile;

commit;
