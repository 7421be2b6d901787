// The statements of the PostgreSQL user directory. Functions that take the
// registry and a source ID get the source's database pool through Pool::Get
// and return its failure; the others take the database pool already got.
// Addresses are used as given: the callers trim and lower-case them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/jsoncodec/fields.h"
#include "internal/plugins/userdb/pgsql/pool.h"
#include "internal/types/directory.h"

namespace orvo::plugins::userdb::pgsql::sql {

using DB = pgpool::Pool;
using Items = std::vector<std::string>;

struct GroupIDName {
  std::string ID;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(GroupIDName, (), (ID, Name))
ORVO_FIELDS(GroupIDName, {"ID", "", "id"}, {"Name", "", "name"})

// Addresses and logins.
orvo::Result<bool> CheckAuth(const Context& ctx, Pool& p, const std::string& sid,
                             const std::string& email, const std::string& password);
orvo::Result<std::optional<std::string>> GetMainEmail(const Context& ctx, Pool& p,
                                                      const std::string& sid,
                                                      const std::string& email);
orvo::Result<std::optional<std::int64_t>> GetUserQuotaByEmail(const Context& ctx, Pool& p,
                                                              const std::string& sid,
                                                              const std::string& email);
// GetMainEmail of mainOf and GetUserQuotaByEmail of quotaOf in one statement.
orvo::Result<std::pair<std::optional<std::string>, std::optional<std::int64_t>>>
GetMainEmailAndQuota(const Context& ctx, Pool& p, const std::string& sid,
                     const std::string& mainOf, const std::string& quotaOf);
orvo::Result<bool> IsEmailExist(const Context& ctx, Pool& p, const std::string& sid,
                                const std::string& email);
// The same, counting only rows of another user (group, redirect); rows of
// other kinds of owner never count.
orvo::Result<bool> IsEmailExistExcludeUser(const Context& ctx, Pool& p, const std::string& sid,
                                           const std::string& email,
                                           const std::string& excludeUserID);
orvo::Result<bool> IsEmailExistExcludeGroup(const Context& ctx, Pool& p, const std::string& sid,
                                            const std::string& email,
                                            const std::string& excludeGroupID);
orvo::Result<bool> IsEmailExistExcludeRedirect(const Context& ctx, Pool& p, const std::string& sid,
                                               const std::string& email,
                                               const std::string& excludeRedirectID);
// The user whose main address it is; empty when none.
orvo::Result<std::string> GetUserIDByEmail(const Context& ctx, DB& db, const std::string& email);
// ErrNoRows when the user has no main address.
orvo::Result<std::string> GetUserMainEmailByID(const Context& ctx, DB& db,
                                               const std::string& userID);
orvo::Result<std::optional<std::string>> GetUserMainEmailByAlternate(
    const Context& ctx, DB& db, const std::string& alternateEmail);

// Users.
orvo::Error CreateUser(const Context& ctx, Pool& p, const std::string& sid, const types::User& u);
orvo::Error EditUser(const Context& ctx, Pool& p, const std::string& sid, const types::User& u);
orvo::Error DeleteUser(const Context& ctx, Pool& p, const std::string& sid, const std::string& uid);
orvo::Result<std::vector<std::shared_ptr<types::User>>> GetUsers(const Context& ctx, Pool& p,
                                                                 const std::string& sid);

// Groups.
orvo::Result<std::string> getGroupIDByName(const Context& ctx, DB& db, const std::string& name);
orvo::Result<std::string> GetGroupEmailByName(const Context& ctx, Pool& p, const std::string& sid,
                                              const std::string& name);
// Present only when the address is a group's main address.
orvo::Result<std::optional<std::string>> GetGroupIDByEmail(const Context& ctx, DB& db,
                                                           const std::string& email);
orvo::Result<Items> GetGroupNames(const Context& ctx, Pool& p, const std::string& sid);
orvo::Result<Items> GetGroupsEmails(const Context& ctx, Pool& p, const std::string& sid);
orvo::Error CreateGroup(const Context& ctx, Pool& p, const std::string& sid, const types::Group& g);
orvo::Error EditGroup(const Context& ctx, Pool& p, const std::string& sid, const types::Group& g);
orvo::Error DeleteGroup(const Context& ctx, Pool& p, const std::string& sid,
                        const std::string& gid);
orvo::Result<std::vector<std::shared_ptr<types::GroupWithMembers>>> GetGroups(
    const Context& ctx, Pool& p, const std::string& sid);

// Redirects.
orvo::Result<Items> GetRedirectDestinationsByEmail(const Context& ctx, DB& db,
                                                   const std::string& email);
orvo::Error CreateRedirect(const Context& ctx, Pool& p, const std::string& sid,
                           const types::Redirect& r);
orvo::Error EditRedirect(const Context& ctx, Pool& p, const std::string& sid,
                         const types::Redirect& r);
orvo::Error DeleteRedirect(const Context& ctx, Pool& p, const std::string& sid,
                           const std::string& rid);
orvo::Result<std::vector<std::shared_ptr<types::Redirect>>> GetRedirects(const Context& ctx,
                                                                         Pool& p,
                                                                         const std::string& sid);

// Membership.
// The direct member users and member groups of the group.
orvo::Result<std::pair<Items, Items>> GetGroupMemberIDs(const Context& ctx, DB& db,
                                                        const std::string& groupID);
orvo::Result<std::vector<GroupIDName>> GetGroupsContainsMemberGroupID(const Context& ctx, DB& db,
                                                                      const std::string& groupID);
orvo::Result<std::vector<GroupIDName>> GetGroupsContainsMemberUserID(const Context& ctx, DB& db,
                                                                     const std::string& userID);
// Ids that name nothing are dropped; pairs already stored are skipped.
orvo::Error AddGroupsToGroup(const Context& ctx, Pool& p, const std::string& sid,
                             const std::string& groupID, const Items& ids);
orvo::Error AddUsersToGroup(const Context& ctx, Pool& p, const std::string& sid,
                            const std::string& groupID, const Items& ids);
orvo::Error DeleteGroupsFromGroup(const Context& ctx, Pool& p, const std::string& sid,
                                  const std::string& groupID, const Items& ids);
orvo::Error DeleteUsersFromGroup(const Context& ctx, Pool& p, const std::string& sid,
                                 const std::string& groupID, const Items& ids);
// Whether the user of the main address is in the named group, directly or
// through member groups; ErrNoRows when no group has the name.
orvo::Result<bool> IsMemberOfGroup(const Context& ctx, Pool& p, const std::string& sid,
                                   const std::string& email, const std::string& group);

// Moves every address of the old domain to the new one, in one transaction;
// "new domain already exists" when the new domain has addresses already.
// Domains are matched literally ("_" and "%" are plain characters).
orvo::Error RenameDomain(const Context& ctx, Pool& p, const std::string& sid,
                         const std::string& oldDomain, const std::string& newDomain);

}  // namespace orvo::plugins::userdb::pgsql::sql
