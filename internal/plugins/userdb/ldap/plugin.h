// The LDAP user directory "ldapUserDB": one plugin object serves every LDAP
// provider, each read from its settings entry at the moment of use. Read
// operations are answered from the caches when they can, else on a fresh
// connection that lives for the one operation; the directory is read-only,
// so every administration write is refused with "unimplemented".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/common/guarded.h"
#include "internal/common/ttlcache/ttlcache.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/plugins/userdb/ldap/cache/cache.h"
#include "internal/plugins/userdb/settings_check.h"

namespace orvo::plugins::userdb::ldap {

inline constexpr std::string_view PluginName = "ldapUserDB";
inline constexpr std::string_view PluginDesc = "LDAP User DB";

extern const orvo::Error ErrUnimplemented;  // "unimplemented"

class ldapUserDB : public base::NamedPlugin<Directory, PluginName, PluginDesc, base::TypeUserDB>,
                   public SettingsCheck {
 public:
  // now is the caches' clock; steady_clock when empty.
  explicit ldapUserDB(std::function<common::ttlcache::Clock::time_point()> now = {})
      : now_(std::move(now)) {}

  // A new LdapConnectionParams with the default cache lifetimes and TLS
  // minimum; every other field empty.
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override;
  // Makes the caches for the pass; their expiry tasks end with ctx.
  bool Init(const Context& ctx) override;

  orvo::Result<AuthResult> Auth(const Context& ctx, const std::string& sourceID,
                                const std::string& email, const std::string& password,
                                bool checkMaster) override;

  orvo::Result<std::string> UserByEmail(const Context& ctx, const std::string& sourceID,
                                        const std::string& email) override;
  orvo::Result<std::string> NormalEmail(const Context& ctx, const std::string& sourceID,
                                        const std::string& email) override;
  orvo::Result<std::vector<std::string>> ExpandAlias(const Context& ctx,
                                                     const std::string& sourceID,
                                                     const std::string& alias) override;
  orvo::Result<std::int64_t> UserQuotaMB(const Context& ctx, const std::string& sourceID,
                                         const std::string& email) override;

  orvo::Result<std::vector<std::string>> GetGroupMembers(const Context& ctx,
                                                         const std::string& sourceID,
                                                         const std::string& groupName) override;
  orvo::Result<std::vector<std::string>> GetGroupEmailList(const Context& ctx,
                                                           const std::string& sourceID) override;
  orvo::Result<std::vector<std::string>> GetGroupNameList(const Context& ctx,
                                                          const std::string& sourceID) override;
  orvo::Result<std::vector<std::string>> GetUserGroups(const Context& ctx,
                                                       const std::string& sourceID,
                                                       const std::string& email) override;
  // Group names are compared without regard to case.
  orvo::Result<bool> UserIsMemberOfGroup(const Context& ctx, const std::string& sourceID,
                                         const std::string& email,
                                         const std::string& group) override;

  orvo::Result<std::vector<std::shared_ptr<types::GALObjectInfo>>> GetGALAllObjectsInfos(
      const Context& ctx, const std::string& sourceID) override;
  orvo::Result<std::shared_ptr<types::GALObjectInfo>> GetGALObjectInfo(
      const Context& ctx, const std::string& sourceID, const std::string& email) override;

  orvo::Error AddOrEditUser(const Context&, const std::string&, const std::any&) override;
  orvo::Error AddOrEditGroup(const Context&, const std::string&, const std::any&) override;
  orvo::Error AddOrEditRedirect(const Context&, const std::string&, const std::any&) override;
  orvo::Error DeleteUser(const Context&, const std::string&, const std::string&) override;
  orvo::Error DeleteGroup(const Context&, const std::string&, const std::string&) override;
  orvo::Error DeleteRedirect(const Context&, const std::string&, const std::string&) override;
  orvo::Result<AnyList> GetUsersList(const Context&, const std::string&) override;
  // No value and no error.
  orvo::Result<AnyList> GetGroupsList(const Context&, const std::string&) override;
  orvo::Result<AnyList> GetRedirectsList(const Context&, const std::string&) override;
  orvo::Error AddGroupToGroup(const Context&, const std::string&, const std::string&,
                              const std::vector<std::string>&) override;
  orvo::Error AddUserToGroup(const Context&, const std::string&, const std::string&,
                             const std::vector<std::string>&) override;
  orvo::Error RemoveGroupFromGroup(const Context&, const std::string&, const std::string&,
                                   const std::vector<std::string>&) override;
  orvo::Error RemoveUserFromGroup(const Context&, const std::string&, const std::string&,
                                  const std::vector<std::string>&) override;
  // Connects, binds and looks the address up; the address found is dropped.
  orvo::Error Check(const Context& ctx, const std::string& sourceID,
                    const std::string& testEmail) override;
  // The same over a settings record of no source, on a connection of its
  // own.
  orvo::Error CheckSettings(const Context& ctx,
                            const std::shared_ptr<common::jsoncodec::Codable>& settings,
                            const std::string& testEmail) override;
  // ConnectURIs as stored; nothing is connected.
  orvo::Result<std::vector<std::string>> GetConnectionUris(const Context& ctx,
                                                           const std::string& sid) override;
  // The directory keeps its addresses: nothing to do.
  orvo::Error RenameDomain(const Context& ctx, const std::string& sourceID,
                           const std::string& oldDomain, const std::string& newDomain) override;

 private:
  // The pass's caches, or caches of the plugin's own before Init; "no
  // caches" when they cannot be made.
  orvo::Result<std::shared_ptr<cache::Holder>> caches() const;
  // The lifetimes of the source's entries, read now: CacheTTL seconds (at
  // least 10) and GALCacheTTL minutes (1440 when 0 or less); zero, which
  // keeps the entry for good, when the provider is gone.
  common::ttlcache::Clock::duration getCacheTTL(const std::string& sourceID) const;
  common::ttlcache::Clock::duration getGALCacheTTL(const std::string& sourceID) const;
  orvo::Result<std::vector<std::string>> userGroups(const Context& ctx, const std::string& sourceID,
                                                    const std::string& email);

  std::function<common::ttlcache::Clock::time_point()> now_;
  // Made by Init; made on first use when an operation comes first.
  mutable orvo::common::AtomicShared<cache::Holder> cache_;
};

// A new, empty plugin object.
std::shared_ptr<ldapUserDB> GetPlugin();

}  // namespace orvo::plugins::userdb::ldap
