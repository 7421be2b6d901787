// Booking scripts: the boundary through which the server checks and runs
// scripts of the little language.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <sys/socket.h>

#include "internal/common/context.h"
#include "internal/common/littlelang/interpreter/value.h"
#include "internal/common/trace/error.h"

namespace orvo::common::littlelang {

using interpreter::Value;

// What a caller puts into the context map.
struct HostValue;
using HostList = std::vector<HostValue>;
using HostMap = std::map<std::string, HostValue>;
struct HostValue {
  std::variant<interpreter::Nil, bool, int64_t, double, std::string, HostList, HostMap, Value> V;
};

struct RunResult {
  std::string Output;  // trimmed of white space at both ends
  // The context as the script left it; absent after a parse error.
  std::optional<std::map<std::string, Value>> Context;
  orvo::Error Err;
};

RunResult RunScript(const common::Context& ctx, std::string_view domain, std::string_view script,
                    const HostMap* context, std::string_view varName);

// Nothing when the script parses; else the source line, a caret line and the
// parse error, joined by line feeds.
orvo::Error CheckScript(std::string_view script);

// How the script's mail leaves: the calendar sender of a domain and the
// submission of a message through the outgoing rules. Registered by the
// calendar side of the server; without it no sender can be determined.
struct MailHost {
  std::function<orvo::Result<std::string>(std::string_view domain)> GetCalendarsSender;
  std::function<orvo::Error(const common::Context&, std::string_view domain,
                            std::string_view sender, std::string message,
                            std::set<std::string> rcpts)>
      SendMessage;
};
void SetMailHost(MailHost host);

// Bounds of the script's mail.
inline constexpr size_t kMaxMailRecipients = 50;
inline constexpr int kMaxMailsPerRun = 20;

// Bounds of the script's http: time limit when none (or 0) is given and the
// most it may ask for, redirects, and the response body kept.
inline constexpr int kHTTPDefaultTimeoutSec = 30;
inline constexpr int kHTTPMaxTimeoutSec = 120;
inline constexpr long kHTTPMaxRedirects = 10;
inline constexpr int64_t kHTTPMaxBody = 8 << 20;

// Whether http may connect to an address. The default refuses loopback,
// link-local, unspecified and multicast addresses: the server's own
// unauthenticated ports and cloud metadata services must stay out of reach.
using AddressPolicy = std::function<bool(const sockaddr* addr, socklen_t len)>;
bool DefaultAddressPolicy(const sockaddr* addr, socklen_t len);
// Tests replace the policy to reach servers they start on loopback.
void SetAddressPolicyForTest(AddressPolicy p);

}  // namespace orvo::common::littlelang
