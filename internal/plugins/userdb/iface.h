// The user-directory plugin interface as the server core reaches it, and the
// functions that ask every provider of a mail domain.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/base/plugin.h"
#include "internal/types/imap.h"

namespace orvo::plugins::userdb {

// The answer of a password check: whether the password is right, and, when
// the check asked for it, whether the user is a master user.
struct AuthResult {
  bool Ok = false;
  bool IsMaster = false;
};

class Plugin : public base::Plugin {
 public:
  // Every group the user of the address belongs to, directly or through
  // other groups.
  virtual orvo::Result<std::vector<std::string>> GetUserGroups(const common::Context& ctx,
                                                               const std::string& sourceID,
                                                               const std::string& email) = 0;
};
using PluginPtr = std::shared_ptr<Plugin>;

// Decides whether a provider settings entry takes part.
using Filter = std::function<bool(const types::UserDBProviderMetaHolder&)>;

// The providers of System.UserDBProviders whose mail domain equals the
// lower-cased domain and that every filter accepts, by source identifier.
orvo::Result<std::map<std::string, PluginPtr>> GetPlugins(const std::string& domain,
                                                          const std::vector<Filter>& filters = {});

// The groups of the lower-cased address over every provider of its domain,
// each asked with a time-out of its own; a provider that fails is written to
// the debug log and skipped. Sorted, without repeats.
orvo::Result<std::vector<std::string>> GetUserGroups(const common::Context& ctx,
                                                     const std::string& address);

}  // namespace orvo::plugins::userdb
