// Media types with parameters (RFC 2045, RFC 2231), as Content-Type and
// Content-Disposition fields carry them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/common/trace/error.h"

namespace orvo::common::rawmessage {

// Parameter names in lower case to their values.
using Params = std::map<std::string, std::string>;

struct MediaType {
  std::string type;
  Params params;
  orvo::Error err;
};

// Token characters of RFC 2045 (no blanks, controls or tspecials).
bool IsTokenChar(unsigned char c);
bool IsToken(std::string_view s);

// Parses "type/subtype; name=value; ...": type and parameter names in lower
// case, values as written with quotes removed. RFC 2231 continuations and
// charset-tagged values are joined and decoded. On failure the type is the
// part before the first semicolon (lower case, when it alone is bad: empty)
// and there are no parameters.
MediaType ParseMediaType(std::string_view v);

// One parameter as "name=value": the value quoted when it is not a token,
// or as "name*=utf-8''..." (RFC 2231, percent-encoded) when it holds line
// breaks, other controls or bytes outside ASCII, which a header field
// cannot carry as they are.
std::string FormatMediaParam(std::string_view name, std::string_view value);

// Formats a type with its parameters in name order, quoting values that are
// not tokens and writing values outside ASCII as RFC 2231 UTF-8 values. An
// invalid type or parameter name gives the empty text.
std::string FormatMediaType(std::string_view type, const Params& params);

}  // namespace orvo::common::rawmessage
