// The PostgreSQL user directory: one plugin object per pass of the main loop
// serves every provider whose settings entry names "pgsqlUserDB", each in a
// database of its own reached through a pool per source.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>

#include "internal/common/guarded.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/plugins/userdb/pgsql/pool.h"
#include "internal/plugins/userdb/settings_check.h"
#include "internal/plugins/userdb/user_quota.h"

namespace orvo::plugins::userdb::pgsql {

inline constexpr std::string_view PluginName = "pgsqlUserDB";
inline constexpr std::string_view PluginDesc = "PostgreSQL User DB";

class pgsqlUserDB : public base::NamedPlugin<Directory, PluginName, PluginDesc, base::TypeUserDB>,
                    public SettingsCheck,
                    public UserQuotaLookup {
 public:
  ~pgsqlUserDB() override;

  // A new ConnParams with the default connection values; the provider
  // fields stay empty for the settings document or the administration.
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override;
  // Starts without pools (they are made at each source's first use); the
  // pools are closed when ctx, the pass, ends.
  bool Init(const Context& ctx) override;

  // The pool registry of the pass.
  std::shared_ptr<Pool> GetPool() const;

  // Only a user's main address logs in, never with an empty password.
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
  // Both in one statement: the main address for the normalised address and
  // the quota for the address unchanged, as the two calls look them up.
  orvo::Result<KnownUserQuota> KnownUserQuotaMB(const Context& ctx, const std::string& sourceID,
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
  orvo::Result<bool> UserIsMemberOfGroup(const Context& ctx, const std::string& sourceID,
                                         const std::string& email,
                                         const std::string& group) override;

  // The address list (gal.cpp): main addresses of users and groups and the
  // redirect addresses with their names; a user's single entry also has
  // its alternate addresses.
  orvo::Result<std::vector<std::shared_ptr<types::GALObjectInfo>>> GetGALAllObjectsInfos(
      const Context& ctx, const std::string& sourceID) override;
  // "no user with this email" when the trimmed, lower-cased address is none
  // of these.
  orvo::Result<std::shared_ptr<types::GALObjectInfo>> GetGALObjectInfo(
      const Context& ctx, const std::string& sourceID, const std::string& email) override;

  orvo::Error AddOrEditUser(const Context& ctx, const std::string& sourceID,
                            const std::any& user) override;
  orvo::Error AddOrEditGroup(const Context& ctx, const std::string& sourceID,
                             const std::any& group) override;
  orvo::Error AddOrEditRedirect(const Context& ctx, const std::string& sourceID,
                                const std::any& redirect) override;
  orvo::Error DeleteUser(const Context& ctx, const std::string& sourceID,
                         const std::string& uid) override;
  orvo::Error DeleteGroup(const Context& ctx, const std::string& sourceID,
                          const std::string& groupID) override;
  orvo::Error DeleteRedirect(const Context& ctx, const std::string& sourceID,
                             const std::string& redirectID) override;
  // A std::vector<std::shared_ptr<types::User>>.
  orvo::Result<AnyList> GetUsersList(const Context& ctx, const std::string& sourceID) override;
  // A std::vector<std::shared_ptr<types::GroupWithMembers>>.
  orvo::Result<AnyList> GetGroupsList(const Context& ctx, const std::string& sourceID) override;
  // A std::vector<std::shared_ptr<types::Redirect>>.
  orvo::Result<AnyList> GetRedirectsList(const Context& ctx, const std::string& sourceID) override;
  orvo::Error AddGroupToGroup(const Context& ctx, const std::string& sourceID,
                              const std::string& groupID,
                              const std::vector<std::string>& memberGroupIDs) override;
  orvo::Error AddUserToGroup(const Context& ctx, const std::string& sourceID,
                             const std::string& groupID,
                             const std::vector<std::string>& memberUserIDs) override;
  orvo::Error RemoveGroupFromGroup(const Context& ctx, const std::string& sourceID,
                                   const std::string& groupID,
                                   const std::vector<std::string>& memberGroupIDs) override;
  orvo::Error RemoveUserFromGroup(const Context& ctx, const std::string& sourceID,
                                  const std::string& groupID,
                                  const std::vector<std::string>& memberUserIDs) override;
  // Connects (and migrates), proves that the user may create and drop a
  // table, and forgets the source's pool, so that the next use connects
  // with the settings of that moment.
  orvo::Error Check(const Context& ctx, const std::string& sourceID,
                    const std::string& testEmail) override;
  // The same on a pool of its own over the settings record, closed at the
  // end; no source of the registry is made or forgotten.
  orvo::Error CheckSettings(const Context& ctx,
                            const std::shared_ptr<common::jsoncodec::Codable>& settings,
                            const std::string& testEmail) override;
  // "postgresql://host:port/db"; no connection is made.
  orvo::Result<std::vector<std::string>> GetConnectionUris(const Context& ctx,
                                                           const std::string& sid) override;

  orvo::Error RenameDomain(const Context& ctx, const std::string& sourceID,
                           const std::string& oldDomain, const std::string& newDomain) override;

 private:
  orvo::Result<std::shared_ptr<Pool>> pools() const;
  // f(the pool registry) while the pass has one, else ErrClosedPool; either
  // failure is traced at the caller.
  template <class F>
  auto withPools(F&& f, std::source_location loc = std::source_location::current()) const {
    return common::trace::WithValue(
        pools(), [&](const std::shared_ptr<Pool>& p) { return f(*p); }, loc);
  }

  orvo::common::AtomicShared<Pool> pool_;
  Context passCtx_ = Context::Background();
  std::uint64_t onPassEnd_ = 0;
};

// A new plugin object without pools.
std::shared_ptr<pgsqlUserDB> GetPlugin();

}  // namespace orvo::plugins::userdb::pgsql
