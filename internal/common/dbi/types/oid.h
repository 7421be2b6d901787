// Type identifiers of the built-in PostgreSQL types the database layer reads
// and writes (pg_type.oid; fixed for every server version).
#pragma once

#include <cstdint>

namespace orvo::common::dbi::types {

using Oid = std::uint32_t;

namespace oid {
inline constexpr Oid Unknown = 0;  // a parameter whose type the server infers
inline constexpr Oid Bool = 16;
inline constexpr Oid Bytea = 17;
inline constexpr Oid Char = 18;
inline constexpr Oid Name = 19;
inline constexpr Oid Int8 = 20;
inline constexpr Oid Int2 = 21;
inline constexpr Oid Int4 = 23;
inline constexpr Oid Text = 25;
inline constexpr Oid OidT = 26;
inline constexpr Oid Json = 114;
inline constexpr Oid Xml = 142;
inline constexpr Oid Float4 = 700;
inline constexpr Oid Float8 = 701;
inline constexpr Oid UnknownT = 705;
inline constexpr Oid BoolArray = 1000;
inline constexpr Oid ByteaArray = 1001;
inline constexpr Oid Int2Array = 1005;
inline constexpr Oid Int4Array = 1007;
inline constexpr Oid TextArray = 1009;
inline constexpr Oid VarcharArray = 1015;
inline constexpr Oid Int8Array = 1016;
inline constexpr Oid Float8Array = 1022;
inline constexpr Oid Bpchar = 1042;
inline constexpr Oid Varchar = 1043;
inline constexpr Oid Date = 1082;
inline constexpr Oid Timestamp = 1114;
inline constexpr Oid TimestampArray = 1115;
inline constexpr Oid TimestamptzArray = 1185;
inline constexpr Oid Timestamptz = 1184;
inline constexpr Oid Numeric = 1700;
inline constexpr Oid UUID = 2950;
inline constexpr Oid UUIDArray = 2951;
inline constexpr Oid Jsonb = 3802;
// Types made by CREATE TYPE or extensions (enums, citext, domains) start here.
inline constexpr Oid FirstUserOid = 16384;
}  // namespace oid

}  // namespace orvo::common::dbi::types
