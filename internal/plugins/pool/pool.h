// The registry of the pass's plugin objects by plugin type and name. The main
// loop fills a new pool at the start of every pass; everything else only
// looks plugins up in it.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/guarded.h"
#include "internal/plugins/base/plugin.h"

namespace orvo::plugins::pool {

extern const orvo::Error ErrPluginsNoSuchPlugin;             // "plugin not found"
extern const orvo::Error ErrPluginsUserDBNotLoadedAny;       // "no userdb plugins loaded"
extern const orvo::Error ErrPluginsMailstorageNotLoadedAny;  // "no mailstorage plugins loaded"
extern const orvo::Error ErrPluginsSmtpQueueNotLoadedAny;    // "no smtp queue plugins loaded"
extern const orvo::Error ErrPluginsSettingsDbNotLoadedAny;   // "no settings db plugins loaded"

using NameDesc = std::array<std::string, 2>;

class PluginEngine {
 public:
  virtual ~PluginEngine() = default;
  // The plugin of that name and type; the caller converts it to the
  // interface of its kind.
  virtual Result<base::PluginPtr> Get(const std::string& name, int64_t ptype) const = 0;
  virtual Result<std::vector<base::PluginPtr>> GetAll(int64_t ptype) const = 0;
  // [name, description] of every plugin of the type, sorted by name; a
  // plugin that cannot tell either is left out.
  virtual Result<std::vector<NameDesc>> GetPluginNamesDesc(const common::Context& ctx,
                                                           int64_t ptype) const = 0;
  virtual void Init(const common::Context& ctx) = 0;
  virtual size_t MailstoragePluginCount(const common::Context& ctx) const = 0;
  virtual size_t MiscPluginCount(const common::Context& ctx) const = 0;
  virtual orvo::Error Set(const std::string& name, int64_t ptype, base::PluginPtr plugin) = 0;
  virtual size_t SettingsDbPluginCount(const common::Context& ctx) const = 0;
  virtual size_t SmtpQueuePluginCount(const common::Context& ctx) const = 0;
  virtual void Unset(const std::string& name, int64_t ptype) = 0;
  virtual size_t UserDBPluginCount(const common::Context& ctx) const = 0;
};

class PluginPool : public PluginEngine {
 public:
  Result<base::PluginPtr> Get(const std::string& name, int64_t ptype) const override;
  Result<std::vector<base::PluginPtr>> GetAll(int64_t ptype) const override;
  Result<std::vector<NameDesc>> GetPluginNamesDesc(const common::Context& ctx,
                                                   int64_t ptype) const override;
  void Init(const common::Context& ctx) override;
  size_t MailstoragePluginCount(const common::Context&) const override;
  size_t MiscPluginCount(const common::Context&) const override;
  orvo::Error Set(const std::string& name, int64_t ptype, base::PluginPtr plugin) override;
  size_t SettingsDbPluginCount(const common::Context&) const override;
  size_t SmtpQueuePluginCount(const common::Context&) const override;
  void Unset(const std::string& name, int64_t ptype) override;
  size_t UserDBPluginCount(const common::Context&) const override;

 private:
  using Map = std::map<std::string, base::PluginPtr>;
  // The map of a plugin type, or none for a type other than 1 to 4.
  const Map* MapOf(int64_t ptype) const;
  Map* MapOf(int64_t ptype);

  Map userDB_;
  Map mailstorage_;
  Map smtpQueue_;
  Map settingsDB_;
};

std::shared_ptr<PluginEngine> NewPluginPool();

// The current pass's pool. Tasks of a finished pass may still read it while
// the next pass installs its own, hence the atomic handle.
extern orvo::common::AtomicShared<PluginEngine> Pool;

}  // namespace orvo::plugins::pool
