/*
 * Decodes column values from PostgreSQL's binary format, where integers are big-endian, into C++
 * values. The Codec specialisations in the header call these functions, which check for null, then
 * the column type, then the length before reading bytes. Numeric values are first rendered as
 * decimal text, which the string, integer and floating-point decoders share. Array values are
 * walked element by element, each presented as a cell of its own. Failures come back as errors,
 * and an output is meaningful only on success.
 */
#include "internal/common/dbi/types/decode.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace orvo::common::dbi::types {

namespace {

std::uint16_t Be16(const char* p) {
  // Bytes must be read as unsigned: 01 F4 is 500, but a signed F4 would extend its sign over the
  // upper bits.
  auto u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}
using detail::Be32;
using detail::Be64;

// Serves error messages only. Unlisted types read as "type", and the OID printed beside the name
// still identifies them.
const char* TypeName(Oid t) {
  switch (t) {
    case oid::Bool:
      return "bool";
    case oid::Bytea:
      return "bytea";
    case oid::Char:
      return "char";
    case oid::Name:
      return "name";
    case oid::Int8:
      return "int8";
    case oid::Int2:
      return "int2";
    case oid::Int4:
      return "int4";
    case oid::Text:
      return "text";
    case oid::OidT:
      return "oid";
    case oid::Json:
      return "json";
    case oid::Float4:
      return "float4";
    case oid::Float8:
      return "float8";
    case oid::Bpchar:
      return "bpchar";
    case oid::Varchar:
      return "varchar";
    case oid::Date:
      return "date";
    case oid::Timestamp:
      return "timestamp";
    case oid::Timestamptz:
      return "timestamptz";
    case oid::Numeric:
      return "numeric";
    case oid::UUID:
      return "uuid";
    case oid::Jsonb:
      return "jsonb";
    default:
      return "type";
  }
}

orvo::Error Short(Oid t) {
  return orvo::Wrapf("invalid length of a {} value (OID {})", TypeName(t), t);
}

// Microseconds between 1970-01-01 and 2000-01-01, the server's epoch.
constexpr std::int64_t kPgEpochUs = 946684800LL * 1000000;

}  // namespace

// Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8-4-4-4-12 digits. Shorter input gives
// shorter text, so DecodeText checks for 16 bytes first.
std::string UUIDText(std::string_view b) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16 && i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto u = static_cast<unsigned char>(b[i]);
    out += hex[u >> 4];
    out += hex[u & 15];
  }
  return out;
}

// The value is a run of base-10000 digits; weight is the power of 10000 of the first one and
// dscale the number of decimals to show. 12345.678 arrives as digits 1, 2345, 6780 with weight 1
// and dscale 3: the integer part is "1" then "2345", the fraction "6780" cut to "678".
orvo::Result<std::string> NumericText(std::string_view bin) {
  if (bin.size() < 8) return Fail(Short(oid::Numeric));
  const char* p = bin.data();
  int ndigits = static_cast<std::int16_t>(Be16(p));
  int weight = static_cast<std::int16_t>(Be16(p + 2));
  std::uint16_t sign = Be16(p + 4);
  int dscale = Be16(p + 6);
  // Ensures that every digit the header announces is present before one is read.
  if (ndigits < 0 || bin.size() < 8 + 2 * std::size_t(ndigits)) return Fail(Short(oid::Numeric));
  if (sign == 0xC000) return std::string("NaN");
  if (sign == 0xD000) return std::string("Infinity");
  if (sign == 0xF000) return std::string("-Infinity");
  // Positions outside the stored digits count as zero, since the server omits zero groups at
  // either end: 10000 is the single digit 1 with weight 1, printed as "1" and "0000".
  auto digit = [&](int i) -> int { return i >= 0 && i < ndigits ? Be16(p + 8 + 2 * i) : 0; };
  std::string out;
  if (sign == 0x4000) out += '-';
  if (weight < 0) {
    out += '0';
  } else {
    out += fmt::format("{}", digit(0));
    // Groups after the first need their leading zeros: digits 1 and 5 mean 10005, not 15.
    for (int i = 1; i <= weight; ++i) out += fmt::format("{:04}", digit(i));
  }
  if (dscale > 0) {
    out += '.';
    std::string frac;
    // With a weight below -1 this starts at a negative index, which supplies the zeros after the
    // point. 0.00001234 has digit 1234 and weight -2, so "0000" comes before "1234".
    for (int i = weight + 1; static_cast<int>(frac.size()) < dscale; ++i)
      frac += fmt::format("{:04}", digit(i));
    // Groups add four characters at a time, so the last may overshoot dscale.
    frac.resize(dscale);
    out += frac;
  }
  return out;
}

namespace detail {

orvo::Error NullInto(std::string_view target) {
  return orvo::Wrapf("cannot scan NULL into {}", target);
}

orvo::Error Mismatch(Oid type, std::string_view target) {
  return orvo::Wrapf("cannot scan {} (OID {}) into {}", TypeName(type), type, target);
}

bool IsTextType(Oid t) {
  return t == oid::Text || t == oid::Varchar || t == oid::Bpchar || t == oid::Name ||
         t == oid::Char || t == oid::Json || t == oid::Xml || t == oid::UnknownT;
}

orvo::Error DecodeText(const Cell& c, std::string& out) {
  if (c.null) return NullInto("string");
  // These types carry their content as plain bytes, copied unchanged. Types at or above
  // FirstUserOid are taken on the same footing, whatever they hold.
  if (IsTextType(c.type) || c.type == oid::Bytea || c.type >= oid::FirstUserOid) {
    out.assign(c.data, c.len);
    return {};
  }
  switch (c.type) {
    case oid::Jsonb:
      // Binary jsonb starts with a version byte, 1, which is not part of the document and is
      // stripped.
      if (c.len < 1 || c.data[0] != 1) return orvo::NewError("unknown jsonb format version");
      out.assign(c.data + 1, c.len - 1);
      return {};
    case oid::UUID:
      if (c.len != 16) return Short(c.type);
      out = UUIDText(c.bytes());
      return {};
    case oid::Numeric: {
      auto t = NumericText(c.bytes());
      if (!t) return t.error();
      out = std::move(*t);
      return {};
    }
    // Integers, floats, booleans and times are not formatted as text; reading them into a string
    // is an error.
    default:
      return Mismatch(c.type, "string");
  }
}

orvo::Error DecodeInt(const Cell& c, std::int64_t& out, std::string_view target) {
  if (c.null) return NullInto(target);
  switch (c.type) {
    case oid::Int2:
      if (c.len != 2) return Short(c.type);
      out = static_cast<std::int16_t>(Be16(c.data));
      return {};
    case oid::Int4:
      if (c.len != 4) return Short(c.type);
      out = static_cast<std::int32_t>(Be32(c.data));
      return {};
    case oid::OidT:
      if (c.len != 4) return Short(c.type);
      // An oid is unsigned and is widened without a sign: FFFFFFFF gives 4294967295 here, but -1
      // as an int4.
      out = Be32(c.data);
      return {};
    case oid::Int8:
      if (c.len != 8) return Short(c.type);
      out = static_cast<std::int64_t>(Be64(c.data));
      return {};
    case oid::Numeric: {
      auto t = NumericText(c.bytes());
      if (!t) return t.error();
      auto [ptr, ec] = std::from_chars(t->data(), t->data() + t->size(), out);
      // The whole text must be an integer: "12" passes, while "12.00", "12.5" and "NaN" fail. By
      // then out may already hold the leading 12, so callers must not use it after an error.
      if (ec != std::errc() || ptr != t->data() + t->size())
        return orvo::Wrapf("cannot scan numeric {} into {}", *t, target);
      return {};
    }
    default:
      return Mismatch(c.type, target);
  }
}

// Goes through the signed decoder, so the largest value that can come out is 9223372036854775807.
orvo::Error DecodeUInt(const Cell& c, std::uint64_t& out, std::string_view target) {
  std::int64_t v = 0;
  if (auto e = DecodeInt(c, v, target)) return e;
  if (v < 0) return orvo::Wrapf("{} is out of range for the integer field", v);
  out = static_cast<std::uint64_t>(v);
  return {};
}

orvo::Error DecodeDouble(const Cell& c, double& out, std::string_view target) {
  if (c.null) return NullInto(target);
  switch (c.type) {
    case oid::Float4: {
      if (c.len != 4) return Short(c.type);
      std::uint32_t u = Be32(c.data);
      float f;
      // Copies the bit pattern instead of converting the number; memcpy does this without breaking
      // aliasing rules.
      std::memcpy(&f, &u, 4);
      out = f;
      return {};
    }
    case oid::Float8: {
      if (c.len != 8) return Short(c.type);
      std::uint64_t u = Be64(c.data);
      std::memcpy(&out, &u, 8);
      return {};
    }
    case oid::Numeric: {
      auto t = NumericText(c.bytes());
      if (!t) return t.error();
      if (*t == "NaN" || *t == "Infinity" || *t == "-Infinity") {
        out = *t == "NaN"      ? std::numeric_limits<double>::quiet_NaN()
              : (*t)[0] == '-' ? -std::numeric_limits<double>::infinity()
                               : std::numeric_limits<double>::infinity();
        return {};
      }
      auto [ptr, ec] = std::from_chars(t->data(), t->data() + t->size(), out);
      if (ec != std::errc()) return orvo::Wrapf("cannot scan numeric {} into {}", *t, target);
      return {};
    }
    default: {
      std::int64_t i = 0;
      // Whatever DecodeInt objects to, a wrong length included, is reported as a type mismatch
      // with the floating-point target.
      if (auto e = DecodeInt(c, i, target)) return Mismatch(c.type, target);
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      out = static_cast<double>(i);
      return {};
    }
  }
}

orvo::Error DecodeBool(const Cell& c, bool& out) {
  if (c.null) return NullInto("bool");
  if (c.type != oid::Bool) return Mismatch(c.type, "bool");
  if (c.len != 1) return Short(c.type);
  out = c.data[0] != 0;
  return {};
}

// The server sends infinity and -infinity as the largest and smallest integer of the column's
// width. They become Time::max() and Time::min() before any arithmetic, as they are markers and
// not real instants.
orvo::Error DecodeTime(const Cell& c, Time& out) {
  if (c.null) return NullInto("time");
  std::int64_t us = 0;
  switch (c.type) {
    case oid::Timestamptz:
    case oid::Timestamp:
      if (c.len != 8) return Short(c.type);
      us = static_cast<std::int64_t>(Be64(c.data));
      if (us == std::numeric_limits<std::int64_t>::max()) {
        out = Time::max();
        return {};
      }
      if (us == std::numeric_limits<std::int64_t>::min()) {
        out = Time::min();
        return {};
      }
      break;
    case oid::Date: {
      if (c.len != 4) return Short(c.type);
      auto d = static_cast<std::int32_t>(Be32(c.data));
      if (d == std::numeric_limits<std::int32_t>::max()) {
        out = Time::max();
        return {};
      }
      if (d == std::numeric_limits<std::int32_t>::min()) {
        out = Time::min();
        return {};
      }
      us = std::int64_t(d) * 86400 * 1000000;
      break;
    }
    default:
      return Mismatch(c.type, "time");
  }
  // The clock counts nanoseconds in 64 bits: years 1678 to 2261.
  __int128 ns = (static_cast<__int128>(us) + kPgEpochUs) * 1000;
  // The range is checked in 128 bits, before narrowing. A timestamp in the year 3000 is about
  // 3.25e19 ns, above the 64-bit limit of about 9.22e18, and so gives an error instead of a
  // wrapped time.
  if (ns > std::numeric_limits<Time::rep>::max() || ns < std::numeric_limits<Time::rep>::min())
    return orvo::NewError("timestamp out of range");
  out = Time(Time::duration(static_cast<Time::rep>(ns)));
  return {};
}

// Unlike the scalar decoders above, accepts null and gives an empty result, so null and
// zero-length values look the same to the caller.
orvo::Error DecodeBytes(const Cell& c, Bytes& out) {
  if (c.null) {
    out.clear();
    return {};
  }
  if (c.type != oid::Bytea && !IsTextType(c.type)) return Mismatch(c.type, "bytes");
  out.assign(c.data, c.data + c.len);
  return {};
}

bool IsArrayType(Oid t) {
  switch (t) {
    case 143:
    case 199:
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1005:
    case 1007:
    case 1009:
    case 1014:
    case 1015:
    case 1016:
    case 1021:
    case 1022:
    case 1028:
    case 1115:
    case 1182:
    case 1185:
    case 1231:
    case 2951:
    case 3807:
      return true;
    default:
      // The number alone cannot tell an array from another user-made type, so both pass here and
      // ArrayBegin goes on to read the header.
      return t >= oid::FirstUserOid;  // arrays of types made by CREATE TYPE
  }
}

// ArrayBegin and ArrayNext pass -1 for malformed data, which selects the general message; a real
// count such as 2 is named in the error.
orvo::Error BadArray(int ndim) {
  if (ndim > 1) return orvo::Wrapf("cannot scan a {}-dimensional array into a list", ndim);
  return orvo::NewError("invalid array value");
}

orvo::Error DecodeStringList(const Cell& c, StringList& out, bool uuid) {
  if (c.null) {
    out.SetNull();
    return {};
  }
  ArrayHeader h;
  if (auto e = ArrayBegin(c, h)) return e;
  bool ok = uuid ? h.elemType == oid::UUID : IsTextType(h.elemType);
  // ArrayBegin fills in the element type even when there are no dimensions, so an empty array of
  // the wrong type is refused too.
  if (!ok) return Mismatch(h.elemType, uuid ? "a uuid list" : "a text list");
  std::vector<std::string> items(h.count);
  Cell el;
  for (int i = 0; i < h.count; ++i) {
    if (auto e = ArrayNext(h, el)) return e;
    // A null element fails here, because DecodeText does not accept null. Items are gathered in a
    // local vector, so a failure leaves out unchanged.
    if (auto e = DecodeText(el, items[i])) return e;
  }
  // Building from a vector marks the list as not null, which keeps an empty array distinct from
  // SQL NULL.
  out = StringList(std::move(items));
  return {};
}

}  // namespace detail

}  // namespace orvo::common::dbi::types
