#include "cmd/orvoctl/common/yaml.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "internal/common/trace/trace.h"

namespace orvo::cmd::orvoctl::common {

namespace {

namespace json = boost::json;
namespace trace = orvo::common::trace;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A text that a YAML reader would take for something else (null, a boolean,
// a number, a date) when written plain. The writer quotes for syntax on its
// own but not for these, so "8899" or "true" would come back as a number or
// a boolean. Anything that starts like a number is quoted too: over-quoting
// changes nothing for a reader.
bool LooksTyped(std::string_view s) {
  if (s.empty()) return true;
  unsigned char c = static_cast<unsigned char>(s.front());
  if (std::isdigit(c) || c == '+' || c == '-' || c == '.' || c == '~') return true;
  static constexpr std::array<std::string_view, 10> words = {
      "null", "true", "false", "yes", "no", "on", "off", ".inf", ".nan", "nan"};
  std::string l = Lower(s);
  return std::find(words.begin(), words.end(), l) != words.end();
}

void Emit(YAML::Emitter& e, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      e << YAML::Null;
      break;
    case json::kind::bool_:
      e << v.get_bool();
      break;
    case json::kind::int64:
      e << v.get_int64();
      break;
    case json::kind::uint64:
      e << v.get_uint64();
      break;
    case json::kind::double_:
      e << v.get_double();
      break;
    case json::kind::string: {
      std::string s(v.get_string());
      if (LooksTyped(s)) e << YAML::DoubleQuoted;
      e << s;
      break;
    }
    case json::kind::array:
      // An empty list stays on its key's line, as "key: []".
      if (v.get_array().empty()) e << YAML::Flow;
      e << YAML::BeginSeq;
      for (const auto& el : v.get_array()) Emit(e, el);
      e << YAML::EndSeq;
      break;
    case json::kind::object:
      if (v.get_object().empty()) e << YAML::Flow;
      e << YAML::BeginMap;
      for (const auto& kv : v.get_object()) {
        e << YAML::Key;
        std::string k(kv.key());
        if (LooksTyped(k)) e << YAML::DoubleQuoted;
        e << k << YAML::Value;
        Emit(e, kv.value());
      }
      e << YAML::EndMap;
      break;
  }
}

}  // namespace

orvo::Result<std::string> ToYaml(const json::value& v) {
  YAML::Emitter e;
  e.SetIndent(4);
  e.SetNullFormat(YAML::LowerNull);
  e.SetOutputCharset(YAML::EmitNonAscii);
  Emit(e, v);
  if (!e.good()) return orvo::Fail(trace::Errorf("yaml: {}", e.GetLastError()));
  std::string out = e.c_str();
  out.push_back('\n');
  return out;
}

}  // namespace orvo::cmd::orvoctl::common
