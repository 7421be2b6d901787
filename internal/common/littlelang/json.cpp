// json2map, json2list and map2query.
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "internal/common/littlelang/host_functions.h"

namespace orvo::common::littlelang {

namespace ip = interpreter;
namespace json = boost::json;

namespace {

using R = orvo::Result<Value>;

// A JSON number kept as its decimal text, read as an int the way scripts
// see numbers: fractions and exponents give 0, values past 64 bits the limit.
int64_t numberToInt(const std::string& text) {
  // The check comes first because from_chars stops at a '.' or an exponent without an error: 1.5
  // and 1e3 would both come out as 1.
  if (text.find_first_of(".eE") != std::string::npos) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // On overflow from_chars leaves v untouched, so the sign of the text picks the limit:
  // -99999999999999999999 gives the smallest int64.
  if (ec == std::errc::result_out_of_range)
    return text.starts_with('-') ? std::numeric_limits<int64_t>::min()
                                 : std::numeric_limits<int64_t>::max();
  if (ec != std::errc()) return 0;
  return v;
}

// Builds script values straight from the parser's events; no document tree.
struct Handler {
  // basic_parser reads these four limits from its handler. At their maximum they never trigger,
  // which leaves the bounding to the interpreter's limits and Charge.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // in and pos have to stay the first two members, in this order: decode passes them after the
  // options and the parser initialises the handler from them.
  ip::Interpreter* in;
  ip::Position pos;
  struct Open {
    Value container;
    std::string key;  // the pending key of an object
  };
  // Containers begun but not yet closed, innermost last; a container joins its parent only when it
  // closes.
  std::vector<Open> stack;
  Value top;  // the finished top-level value
  bool topNull = false;
  std::string text;  // a key, string or number being read in pieces
  orvo::Error err;

  // Returning false with ec set is how a handler ends the parse. The code is only a marker; the
  // interpreter's own error waits in err for decode.
  bool stop(orvo::Error e, json::error_code& ec) {
    err = std::move(e);
    ec = json::make_error_code(json::error::exception);
    return false;
  }
  bool put(Value v, json::error_code& ec) {
    if (stack.empty()) {
      top = std::move(v);
      return true;
    }
    Open& o = stack.back();
    if (auto* l = std::get_if<ip::ListPtr>(&o.container)) {
      if (static_cast<int64_t>((*l)->Items.size()) >= in->GetLimits().MaxValueItems)
        return stop(ip::RuntimeError(pos, "list too large"), ec);
      (*l)->Items.push_back(std::move(v));
    } else {
      auto& m = std::get<ip::MapPtr>(o.container);
      if (static_cast<int64_t>(m->Items.size()) >= in->GetLimits().MaxValueItems)
        return stop(ip::RuntimeError(pos, "map too large"), ec);
      // A repeated key overwrites: {"a": 1, "a": 2} leaves 2.
      m->Items[o.key] = std::move(v);
    }
    // For a list o.key is empty, so an element costs just sizeof(Value).
    if (auto e = in->Charge(static_cast<int64_t>(sizeof(Value) + o.key.size()), pos))
      return stop(e, ec);
    return true;
  }
  bool unknown(const char* type, json::error_code& ec) {
    return stop(ip::TypeError(pos, fmt::format("unknown json type: {}", type)), ec);
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code& ec) {
    auto m = in->NewMap(pos);
    if (!m) return stop(m.error(), ec);
    stack.push_back({*m, {}});
    return true;
  }
  bool on_object_end(std::size_t, json::error_code& ec) {
    // The container is moved out and popped before put runs, since put takes the top of the stack
    // as the parent.
    Value v = std::move(stack.back().container);
    stack.pop_back();
    return put(std::move(v), ec);
  }
  bool on_array_begin(json::error_code& ec) {
    auto l = in->NewList({}, pos);
    if (!l) return stop(l.error(), ec);
    stack.push_back({*l, {}});
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code& ec) { return on_object_end(n, ec); }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    text.append(s.data(), s.size());
    if (auto e = in->Charge(static_cast<int64_t>(text.size()), pos)) return stop(e, ec);
    // The key waits here until its value is finished. A nested object gets an Open of its own, so
    // its keys do not overwrite this one.
    stack.back().key = std::move(text);
    // A moved-from string has no specified content, and the next key, string or number appends to
    // text.
    text.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    text.append(s.data(), s.size());
    // Checked for each piece, so an overlong string ends the parse before all of it is collected.
    if (static_cast<int64_t>(text.size()) > in->GetLimits().MaxValueItems * 16)
      return stop(ip::RuntimeError(pos, "text too large"), ec);
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    if (!on_string_part(s, n, ec)) return false;
    if (auto e = in->Charge(static_cast<int64_t>(text.size()), pos)) return stop(e, ec);
    Value v = std::move(text);
    text.clear();
    return put(std::move(v), ec);
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    text.append(s.data(), s.size());
    return true;
  }
  bool number(json::string_view s, json::error_code& ec) {
    text.append(s.data(), s.size());
    // Works from the digits rather than the parser's converted value: a number past 64 bits
    // arrives through on_double, which would hide that it was written as an integer.
    int64_t v = numberToInt(text);
    text.clear();
    return put(v, ec);
  }
  bool on_int64(int64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_uint64(uint64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_bool(bool, json::error_code& ec) { return unknown("bool", ec); }
  bool on_null(json::error_code& ec) {
    // Null is accepted only as the whole document, where decode turns it into an empty map or
    // list; inside a container it is an error.
    if (stack.empty()) {
      topNull = true;
      return true;
    }
    return unknown("<nil>", ec);
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Decodes the first JSON value of the text into a map or a list.
R decode(ip::Interpreter& in, ip::Position pos, std::vector<Value>& args, const char* name,
         bool wantMap) {
  if (auto e = ip::EnsureNumArgs(pos, name, args, 1)) return orvo::Fail(e);
  auto* s = std::get_if<std::string>(&args[0]);
  if (!s) return orvo::Fail(ip::TypeError(pos, "json must be a str"));
  json::parse_options opts;
  opts.max_depth = 64;
  json::basic_parser<Handler> p(opts, &in, pos);
  json::error_code ec;
  // write_some stops after the first complete value, so text behind it is ignored. The false says
  // that no more input follows, which makes an unfinished "{" an error.
  p.write_some(false, s->data(), s->size(), ec);
  // Asked before ec, because after stop the code holds only the generic marker and its message
  // would hide the real reason.
  if (p.handler().err) return orvo::Fail(p.handler().err);
  if (ec) return orvo::Fail(ip::TypeError(pos, ec.message()));
  if (p.handler().topNull) {
    if (wantMap) {
      auto m = in.NewMap(pos);
      if (!m) return orvo::Fail(m.error());
      return Value(*m);
    }
    auto l = in.NewList({}, pos);
    if (!l) return orvo::Fail(l.error());
    return Value(*l);
  }
  const Value& top = p.handler().top;
  bool isMap = std::holds_alternative<ip::MapPtr>(top);
  bool isList = std::holds_alternative<ip::ListPtr>(top);
  if (wantMap && !isMap)
    return orvo::Fail(ip::TypeError(pos, fmt::format("json: cannot decode {} into a map",
                                                     isList ? "an array" : "a scalar value")));
  if (!wantMap && !isList)
    return orvo::Fail(ip::TypeError(pos, fmt::format("json: cannot decode {} into a list",
                                                     isMap ? "an object" : "a scalar value")));
  return top;
}

}  // namespace

orvo::Result<Value> JSON2Map(ip::Interpreter& in, ip::Position pos, std::vector<Value>& args) {
  return decode(in, pos, args, "json2map", true);
}

orvo::Result<Value> JSON2List(ip::Interpreter& in, ip::Position pos, std::vector<Value>& args) {
  return decode(in, pos, args, "json2list", false);
}

orvo::Result<Value> Map2Query(ip::Interpreter& in, ip::Position pos, std::vector<Value>& args) {
  if (auto e = ip::EnsureNumArgs(pos, "map2query", args, 1)) return orvo::Fail(e);
  auto* m = std::get_if<ip::MapPtr>(&args[0]);
  if (!m) return orvo::Fail(ip::TypeError(pos, "input must be a map"));
  auto escape = [](std::string& out, std::string_view s) {
    // The byte must be unsigned: "ü" is C3 BC in UTF-8 and becomes %C3%BC, while a negative char
    // would be formatted with a minus sign.
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == '~')
        out += static_cast<char>(c);
      else if (c == ' ')
        out += '+';
      else
        out += fmt::format("%{:02X}", c);
    }
  };
  std::string out;
  for (const auto& [k, v] : (*m)->Items) {
    auto* s = std::get_if<std::string>(&v);
    if (!s) return orvo::Fail(ip::TypeError(pos, "form item value must be a string"));
    // Works as the test for the first pair because each pair writes at least its '=', even with an
    // empty key and value.
    if (!out.empty()) out += '&';
    escape(out, k);
    out += '=';
    escape(out, *s);
  }
  if (auto e = in.Charge(static_cast<int64_t>(out.size()), pos)) return orvo::Fail(e);
  return Value(std::move(out));
}

}  // namespace orvo::common::littlelang
