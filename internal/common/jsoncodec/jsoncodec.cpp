/*
 * Does the work of the codec that needs no templates: turning text into a JSON value and back,
 * converting times and base64, and wording errors. Unmarshal calls Parse and then the decoding
 * templates, which report a mismatch through TypeError with the record name and key path gathered
 * in DecodeCtx. Marshal builds a value first and hands it to Serialize, where one Writer walks it
 * recursively and appends to a single string. Number format, escapes and error texts follow Go's
 * encoding/json, so changing them changes what readers of the output see.
 */
#include "internal/common/jsoncodec/jsoncodec.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "internal/common/util/base64.h"
#include "internal/common/util/rfc3339.h"
#include "internal/common/util/text.h"
#include "internal/common/util/typename.h"

namespace orvo::common::jsoncodec {

// With a record or a path known, the text reads like "json: cannot unmarshal string into Go struct
// field Cfg.port of type int"; without either, it names only the type.
std::string UnmarshalTypeError::Text() const {
  if (!struct_.empty() || !field_.empty())
    return fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", value_,
                       struct_, field_, type_);
  return fmt::format("json: cannot unmarshal {} into Go value of type {}", value_, type_);
}

// Bytes travel as padded base64 of the standard alphabet, the same as in
// mail bodies.
std::string Base64Encode(std::span<const std::uint8_t> data) {
  return util::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// A decoding error returns before the copy, so the caller never gets partly decoded bytes.
orvo::Result<Bytes> Base64Decode(std::string_view text) {
  std::string out;
  if (orvo::Error err = util::Base64Decode(text, out)) return orvo::Fail(err);
  return Bytes(out.begin(), out.end());
}

// ---- RFC 3339 times ----

namespace {
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
}  // namespace

// Time{} is the clock's epoch, so that one instant is reserved for the zero time and is written as
// year 1.
std::string FormatTime(Time t) {
  if (t == Time{}) return std::string(kZeroTime);
  return util::FormatRFC3339Nano(t);
}

orvo::Result<Time> ParseTime(std::string_view text) {
  // This has to precede the range check, which would refuse year 1.
  if (text == kZeroTime) return Time{};
  // The clock counts nanoseconds in 64 bits, from 1677 to 2262; a year
  // outside would wrap around.
  if (text.size() >= 4 && std::all_of(text.begin(), text.begin() + 4, ::isdigit)) {
    int year = std::stoi(std::string(text.substr(0, 4)));
    // The clock covers only part of 1677 and of 2262, so both edge years are refused whole. Text
    // that does not start with four digits is left to the RFC 3339 parser.
    if (year < 1678 || year > 2261)
      return orvo::Fail(orvo::NewError(
          fmt::format("parsing time {}: year outside of range", util::GoQuote(text))));
  }
  auto parsed = util::ParseRFC3339(text);
  if (!parsed) return orvo::Fail(parsed.error());
  return parsed->time;
}

// ---- parsing ----

namespace {
std::string QuoteChar(std::string_view rest) { return util::GoQuoteRune(util::DecodeRune(rest).r); }
}  // namespace

orvo::Result<json::value> Parse(std::string_view text) {
  json::parse_options opts;
  // Boost.JSON stops at 32 levels by default, which deeper documents would exceed.
  opts.max_depth = 10000;
  json::stream_parser p({}, opts);
  boost::system::error_code ec;
  std::size_t n = p.write(text.data(), text.size(), ec);
  // Only finish tells the parser that no more text follows: it completes a bare number such as
  // "12" and reports "[1" as incomplete.
  if (!ec) p.finish(ec);
  if (ec) {
    // Here n is the count of characters consumed, so text.substr(n) starts at the offending one:
    // for "{} x" the message names 'x'.
    if (ec == json::error::extra_data)
      return orvo::Fail(orvo::NewError(
          fmt::format("invalid character {} after top-level value", QuoteChar(text.substr(n)))));
    if (n >= text.size() || ec == json::error::incomplete)
      return orvo::Fail(orvo::NewError("unexpected end of JSON input"));
    return orvo::Fail(orvo::NewError(
        fmt::format("invalid character {} at offset {}", QuoteChar(text.substr(n)), n)));
  }
  return p.release();
}

// ---- writing ----

namespace {

// Strings as the stored documents have them: HTML-sensitive characters and
// the JavaScript line separators escaped, invalid UTF-8 replaced by U+FFFD.
void WriteString(std::string& out, std::string_view s) {
  constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto rune = util::DecodeRune(s.substr(i));
    std::size_t n = static_cast<std::size_t>(rune.width);
    // Width 1 marks an invalid byte. A genuine U+FFFD in the text is three bytes wide and is
    // copied as it stands. Advancing by one byte gives each bad byte its own escape.
    if (rune.r == util::kRuneError && n == 1) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8")
      out += "\\u2028";
    else if (seq == "\xE2\x80\xA9")
      out += "\\u2029";
    else
      out += seq;
    i += n;
  }
  out += '"';
}

// Appends the shortest digits that read back as the same double. NaN and infinities have no JSON
// form and return an error before anything is appended.
orvo::Error WriteDouble(std::string& out, double d) {
  if (std::isnan(d)) return orvo::NewError("json: unsupported value: NaN");
  if (std::isinf(d))
    return orvo::NewError(d > 0 ? "json: unsupported value: +Inf"
                                : "json: unsupported value: -Inf");
  double a = std::fabs(d);
  // Zero is excluded because it would otherwise count as tiny and be written with an exponent.
  // 1e20 is written out in full, 1e21 becomes "1e+21".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // e-07 becomes e-7
    auto e = s.find("e-0");
    // to_chars pads exponents to two digits. Only negative ones can carry that zero here, since
    // positive ones start at 21.
    if (e != std::string::npos) s.erase(e + 2, 1);
  }
  out += s;
  return {};
}

// Holds the output and the layout for one Serialize call. prefix and indent are views, so the
// caller's text must outlive the writer.
struct Writer {
  std::string out;
  std::string_view prefix, indent;

  void NewLine(int depth) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  }

  // depth is the level of the line on which v starts; children go one level deeper. The first
  // error ends the whole walk and leaves out incomplete.
  orvo::Error Write(const json::value& v, int depth) {
    switch (v.kind()) {
      case json::kind::null:
        out += "null";
        return {};
      case json::kind::bool_:
        out += v.get_bool() ? "true" : "false";
        return {};
      case json::kind::int64:
        out += std::to_string(v.get_int64());
        return {};
      case json::kind::uint64:
        out += std::to_string(v.get_uint64());
        return {};
      case json::kind::double_:
        return WriteDouble(out, v.get_double());
      case json::kind::string:
        WriteString(out, v.get_string());
        return {};
      case json::kind::array: {
        const auto& a = v.get_array();
        out += '[';
        bool first = true;
        for (const auto& e : a) {
          if (!first) out += ',';
          first = false;
          if (!indent.empty()) NewLine(depth + 1);
          if (auto err = Write(e, depth + 1)) return err;
        }
        // The closing bracket returns to the depth of the opening one. An empty array has had no
        // line break, so it gets none here either.
        if (!indent.empty() && !a.empty()) NewLine(depth);
        out += ']';
        return {};
      }
      case json::kind::object: {
        const auto& o = v.get_object();
        out += '{';
        bool first = true;
        // Boost.JSON objects iterate in insertion order, so keys come out in the order in which
        // the encoder added them.
        for (const auto& kv : o) {
          if (!first) out += ',';
          first = false;
          if (!indent.empty()) NewLine(depth + 1);
          WriteString(out, kv.key());
          out += indent.empty() ? ":" : ": ";
          if (auto err = Write(kv.value(), depth + 1)) return err;
        }
        if (!indent.empty() && !o.empty()) NewLine(depth);
        out += '}';
        return {};
      }
    }
    return {};
  }
};

}  // namespace

orvo::Result<std::string> Serialize(const json::value& v, std::string_view prefix,
                                    std::string_view indent) {
  Writer w{{}, prefix, indent};
  if (auto err = w.Write(v, 0)) return orvo::Fail(err);
  // A member of a local is not moved implicitly, so without std::move the whole text would be
  // copied.
  return std::move(w.out);
}

// ---- decoding helpers ----

namespace detail {

std::string KindText(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
      return "number " + std::to_string(v.get_int64());
    case json::kind::uint64:
      return "number " + std::to_string(v.get_uint64());
    case json::kind::double_: {
      std::string s;
      if (WriteDouble(s, v.get_double())) s = "NaN";
      return "number " + s;
    }
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

namespace {
// Splits a qualified type name at "::". Template arguments are cut first, since their own "::"
// would add false parts: "a::b::Box<std::string>" gives a, b, Box. The list has at least one part,
// which the callers rely on.
std::vector<std::string> NameParts(const std::type_info& ti) {
  std::string name = util::TypeName(ti);
  auto lt = name.find('<');
  if (lt != std::string::npos) name.erase(lt);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto sep = name.find("::", start);
    // For the last part sep is npos, and the oversized count makes substr take the rest.
    parts.push_back(name.substr(start, sep - start));
    if (sep == std::string::npos) break;
    start = sep + 2;
  }
  return parts;
}
}  // namespace

std::string ClassName(const std::type_info& ti) {
  auto parts = NameParts(ti);
  if (parts.size() == 1) return parts[0];
  return parts[parts.size() - 2] + "." + parts.back();
}

std::string ShortClassName(const std::type_info& ti) { return NameParts(ti).back(); }

namespace {
// Joins the keys that DecodeStruct has pushed, outermost first: "smtp" and "port" give
// "smtp.port". List elements and map keys add nothing to the path.
std::string FieldPath(const DecodeCtx& ctx) {
  std::string path;
  for (auto f : ctx.fields) {
    if (!path.empty()) path += '.';
    path += f;
  }
  return path;
}
}  // namespace

// The record name and path are copied into the error, because ctx only holds views and changes as
// decoding goes on.
orvo::Error TypeError(const json::value& v, std::string type, const DecodeCtx& ctx) {
  return orvo::Error(std::make_shared<UnmarshalTypeError>(
      KindText(v), std::move(type), std::string(ctx.structName), FieldPath(ctx)));
}

// A self-decoding type starts with an empty context, so its own mismatch may name no record or
// field. Such an error is rebuilt with the outer position; one that already has a record or field
// keeps it, so the innermost position wins, and other errors pass through unchanged.
orvo::Error AddContext(orvo::Error err, const DecodeCtx& ctx) {
  auto* te = err.Kind<UnmarshalTypeError>();
  if (!te || !te->Struct().empty() || !te->Field().empty()) return err;
  if (ctx.structName.empty() && ctx.fields.empty()) return err;
  return orvo::Error(std::make_shared<UnmarshalTypeError>(
      te->Value(), te->Type(), std::string(ctx.structName), FieldPath(ctx)));
}

// Folds A to Z only, so bytes outside ASCII must match exactly. DecodeStruct turns to it only
// after no key matched exactly, so "NODEID" finds "nodeId" unless the record has that very key.
bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail

}  // namespace orvo::common::jsoncodec
