/*
 * Turns a Value into the Param sent to the server. ToParam visits the stored alternative: most
 * become text, byte strings stay binary, and an error held by the value or met while building a
 * list comes back as the failed result. Types are named only for times, bytes and arrays; the rest
 * are left to the server to infer.
 */
#include "internal/common/dbi/types/value.h"

#include <cmath>

#include <fmt/format.h>

namespace orvo::common::dbi::types {

std::string TimeText(Time t) {
  using namespace std::chrono;
  // Flooring, not truncation, keeps times before 1970 right: -1 s gives day 1969-12-31 and a
  // remainder of 86399 s, printed as 23:59:59. Truncating would leave a negative time of day.
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{us - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

namespace {

Param Text(std::string data, Oid type = oid::Unknown) {
  return Param{false, std::move(data), type, 0};
}

// NaN and the infinities are spelled out because fmt would write "nan" and "inf". Other values get
// the shortest digits that read back as the same double.
std::string DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", d);
}

}  // namespace

orvo::Result<Param> ToParam(const Value& v) {
  struct Visitor {
    orvo::Result<Param> operator()(std::monostate) const { return Param{}; }
    orvo::Result<Param> operator()(bool b) const { return Text(b ? "true" : "false"); }
    orvo::Result<Param> operator()(std::int64_t i) const { return Text(fmt::format("{}", i)); }
    orvo::Result<Param> operator()(double d) const { return Text(DoubleText(d)); }
    orvo::Result<Param> operator()(const std::string& s) const {
      // Text parameters reach the server as C strings; a NUL would cut the
      // value short without notice, and the server refuses it in text anyway.
      if (s.find('\0') != std::string::npos)
        return Fail(orvo::NewError("invalid byte sequence for encoding \"UTF8\": 0x00"));
      return Text(s);
    }
    // Binary format needs no escaping and may hold NUL bytes, unlike the text overloads.
    orvo::Result<Param> operator()(const Bytes& b) const {
      return Param{false, std::string(b.begin(), b.end()), oid::Bytea, 1};
    }
    orvo::Result<Param> operator()(Time t) const { return Text(TimeText(t), oid::Timestamptz); }
    orvo::Result<Param> operator()(const TextArray& a) const {
      for (const auto& s : a)
        if (s.find('\0') != std::string::npos)
          return Fail(orvo::NewError("invalid byte sequence for encoding \"UTF8\": 0x00"));
      // Two layers: the outer result fails on a bad item, the inner optional is empty for a null
      // list. A null list still carries its array type.
      auto lit = a.Value();
      if (!lit) return Fail(lit.error());
      if (!*lit) return Param{true, {}, oid::TextArray, 0};
      return Text(std::move(**lit), oid::TextArray);
    }
    orvo::Result<Param> operator()(const UUIDArray& a) const {
      auto lit = a.Value();
      if (!lit) return Fail(lit.error());
      if (!*lit) return Param{true, {}, oid::UUIDArray, 0};
      return Text(std::move(**lit), oid::UUIDArray);
    }
    orvo::Result<Param> operator()(const std::vector<std::int64_t>& a) const {
      // Doubled braces are literal ones, so 1 and 2 give "{1,2}" and an empty vector gives "{}",
      // not NULL.
      return Text(fmt::format("{{{}}}", fmt::join(a, ",")), oid::Int8Array);
    }
    orvo::Result<Param> operator()(const orvo::Error& e) const { return Fail(e); }
  };
  return std::visit(Visitor{}, v.storage());
}

}  // namespace orvo::common::dbi::types
