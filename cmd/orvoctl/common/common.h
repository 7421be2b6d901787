// What every command of the control utility shares: the INI record, the
// values of the root context and the YAML output.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "cmd/orvoctl/common/yaml.h"
#include "config/ini.h"
#include "internal/common/context.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"

namespace orvo::cmd::orvoctl::common {

struct Global {
  config::IniStruct Ini;
};

// Keys of the root context's values.
inline constexpr const char* kGlobalKey = "global";  // std::shared_ptr<Global>
inline constexpr const char* kConnKey = "conn";      // std::shared_ptr<ctl::CTL::StubInterface>
inline constexpr const char* kYamlKey = "yaml";      // const bool*: the global flag

std::shared_ptr<Global> GetGlobal(const orvo::common::Context& ctx);
// Whether the global flag asks for YAML output.
bool YamlOutput(const orvo::common::Context& ctx);

// Writes text to standard output; a failed write is an error.
orvo::Error StdOut(const std::string& text);

// Writes a record as YAML to standard output, its keys as its JSON keys.
template <class T>
orvo::Error Object2StdOut(const T& rec) {
  auto text = ToYaml(orvo::common::jsoncodec::ToValue(rec));
  if (!text) return orvo::common::trace::Trace(text.error());
  return StdOut(*text);
}

}  // namespace orvo::cmd::orvoctl::common
