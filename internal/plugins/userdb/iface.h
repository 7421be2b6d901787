// The user-directory plugin interface and the look-up of the providers of a
// mail domain.
//
// The interface is large, so it comes in facets, one per kind of work: the
// password check, the look-ups of addresses and of groups, the
// global address list, the administration and the domain rename. A caller
// asks for the facet it needs (GetPlugins<Addresses>(domain)) and a test fake
// implements only that facet. Every facet is a user-directory Plugin (the
// five operations of every plugin), so a facet in hand also answers GetName
// and GetDesc. A plugin object that lacks the facet asked for is refused
// with "unsupported plugin interface". Directory is every facet at once:
// what a complete provider plugin answers.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/base/plugin.h"
#include "internal/types/directory.h"
#include "internal/types/imap.h"

namespace orvo::plugins::userdb {

using common::Context;

// "unsupported plugin interface": the provider's plugin lacks the facet
// asked for, or is no user-directory plugin at all.
extern const orvo::Error ErrUnsupportedPluginInterface;
// "no user with this email": the text by which a provider tells an unknown
// user from a failure. Providers may make their own error with this text;
// the fan-out compares the text, not the identity.
extern const orvo::Error ErrNoUserWithThisEmail;
inline constexpr std::string_view NoUserWithThisEmail = "no user with this email";

// A user-directory plugin: one object serves every provider of its kind,
// chosen per call by the provider's source ID. Every operation of the
// facets takes the call's context (which carries the caller's deadline)
// and the source ID first.
class Plugin : public base::Plugin {};
using PluginPtr = std::shared_ptr<Plugin>;

// The answer of a password check: whether the password is right, and, when
// the check asked for it, whether the user is a master user.
struct AuthResult {
  bool Ok = false;
  bool IsMaster = false;
};

class Login : public virtual Plugin {
 public:
  // Ok: the password is right for the user whose login name is email.
  // IsMaster only with checkMaster set and Ok: the user is a master user of
  // the provider. An error: the provider failed to decide.
  virtual orvo::Result<AuthResult> Auth(const Context& ctx, const std::string& sourceID,
                                        const std::string& email, const std::string& password,
                                        bool checkMaster) = 0;
};

// What delivery and the protocols ask about an address.
class Addresses : public virtual Plugin {
 public:
  // The login name of the user the address belongs to; an error with the
  // text "no user with this email" when the provider does not know it.
  virtual orvo::Result<std::string> UserByEmail(const Context& ctx, const std::string& sourceID,
                                                const std::string& email) = 0;
  // The main address the address stands for, as the provider stores it;
  // empty when the provider does not know the address as such.
  virtual orvo::Result<std::string> NormalEmail(const Context& ctx, const std::string& sourceID,
                                                const std::string& email) = 0;
  // Where mail to the alias goes, as far as this provider knows: members of
  // a group address, destinations of a redirect, the owner of an alternate
  // address. Empty when the address is none of these.
  virtual orvo::Result<std::vector<std::string>> ExpandAlias(const Context& ctx,
                                                             const std::string& sourceID,
                                                             const std::string& alias) = 0;
  // Megabytes; -1 when the provider keeps no quota for the address.
  virtual orvo::Result<std::int64_t> UserQuotaMB(const Context& ctx, const std::string& sourceID,
                                                 const std::string& email) = 0;
};

// Groups and their members, as the rules, the sharing and the address
// completion see them.
class Groups : public virtual Plugin {
 public:
  // The member addresses of the named group.
  virtual orvo::Result<std::vector<std::string>> GetGroupMembers(const Context& ctx,
                                                                 const std::string& sourceID,
                                                                 const std::string& groupName) = 0;
  // The main addresses of all groups.
  virtual orvo::Result<std::vector<std::string>> GetGroupEmailList(const Context& ctx,
                                                                   const std::string& sourceID) = 0;
  // The names of all groups.
  virtual orvo::Result<std::vector<std::string>> GetGroupNameList(const Context& ctx,
                                                                  const std::string& sourceID) = 0;
  // Every group the user of the address belongs to, directly or through
  // other groups.
  virtual orvo::Result<std::vector<std::string>> GetUserGroups(const Context& ctx,
                                                               const std::string& sourceID,
                                                               const std::string& email) = 0;
  virtual orvo::Result<bool> UserIsMemberOfGroup(const Context& ctx, const std::string& sourceID,
                                                 const std::string& email,
                                                 const std::string& group) = 0;
};

// The provider's part of the domain's global address list.
class AddressList : public virtual Plugin {
 public:
  virtual orvo::Result<std::vector<std::shared_ptr<types::GALObjectInfo>>> GetGALAllObjectsInfos(
      const Context& ctx, const std::string& sourceID) = 0;
  // Null when the address has no entry.
  virtual orvo::Result<std::shared_ptr<types::GALObjectInfo>> GetGALObjectInfo(
      const Context& ctx, const std::string& sourceID, const std::string& email) = 0;
};

// A provider's list of records (Items): a std::any in a struct of its own,
// because a Result cannot hold a bare std::any for clang 16 with libstdc++
// 12. std::any takes any copyable value, the expected that holds it among
// them, and the check of that constraint then depends on itself.
// It takes nothing but a std::any, so that asking whether it can be made of
// the expected that holds it is no question about std::any.
struct AnyList {
  AnyList() = default;
  template <class T>
  requires std::is_same_v<std::decay_t<T>, std::any>
  explicit AnyList(T&& items) : Items(std::forward<T>(items)) {}
  std::any Items;
};

// What the web administration does with a provider. The records travel as
// values of any type: AddOrEditUser takes a std::shared_ptr<types::User>
// (and likewise Group and Redirect), normalises it in place, and refuses
// anything else with "wrong type: %T". The lists come back the same way in an
// AnyList (the PostgreSQL provider: a std::vector of shared pointers to the
// records); an empty value is "no value". A read-only provider refuses the
// writes with "unimplemented".
class Admin : public virtual Plugin {
 public:
  virtual orvo::Error AddOrEditUser(const Context& ctx, const std::string& sourceID,
                                    const std::any& user) = 0;
  virtual orvo::Error AddOrEditGroup(const Context& ctx, const std::string& sourceID,
                                     const std::any& group) = 0;
  virtual orvo::Error AddOrEditRedirect(const Context& ctx, const std::string& sourceID,
                                        const std::any& redirect) = 0;
  virtual orvo::Error DeleteUser(const Context& ctx, const std::string& sourceID,
                                 const std::string& uid) = 0;
  virtual orvo::Error DeleteGroup(const Context& ctx, const std::string& sourceID,
                                  const std::string& groupID) = 0;
  virtual orvo::Error DeleteRedirect(const Context& ctx, const std::string& sourceID,
                                     const std::string& redirectID) = 0;
  virtual orvo::Result<AnyList> GetUsersList(const Context& ctx, const std::string& sourceID) = 0;
  virtual orvo::Result<AnyList> GetGroupsList(const Context& ctx, const std::string& sourceID) = 0;
  virtual orvo::Result<AnyList> GetRedirectsList(const Context& ctx,
                                                 const std::string& sourceID) = 0;
  // Direct members, by id.
  virtual orvo::Error AddGroupToGroup(const Context& ctx, const std::string& sourceID,
                                      const std::string& groupID,
                                      const std::vector<std::string>& memberGroupIDs) = 0;
  virtual orvo::Error AddUserToGroup(const Context& ctx, const std::string& sourceID,
                                     const std::string& groupID,
                                     const std::vector<std::string>& memberUserIDs) = 0;
  virtual orvo::Error RemoveGroupFromGroup(const Context& ctx, const std::string& sourceID,
                                           const std::string& groupID,
                                           const std::vector<std::string>& memberGroupIDs) = 0;
  virtual orvo::Error RemoveUserFromGroup(const Context& ctx, const std::string& sourceID,
                                          const std::string& groupID,
                                          const std::vector<std::string>& memberUserIDs) = 0;
  // No error when the provider's settings under the source ID work; the
  // test address is for providers that need one.
  virtual orvo::Error Check(const Context& ctx, const std::string& sourceID,
                            const std::string& testEmail) = 0;
  // The provider's connection endpoints, for display.
  virtual orvo::Result<std::vector<std::string>> GetConnectionUris(const Context& ctx,
                                                                   const std::string& sid) = 0;
};

// What the background tasks ask of a provider.
class TasksPlugin : public virtual Plugin {
 public:
  // Moves every address of the old domain to the new one in the provider's
  // own data (nothing for a directory that does not keep it).
  virtual orvo::Error RenameDomain(const Context& ctx, const std::string& sourceID,
                                   const std::string& oldDomain, const std::string& newDomain) = 0;
};

// Every facet: what a provider plugin of this server answers.
class Directory : public Login,
                  public Addresses,
                  public Groups,
                  public AddressList,
                  public Admin,
                  public TasksPlugin {};

// The refusal of an administration value of the wrong kind: "wrong type: "
// and the name of the value's type.
orvo::Error WrongType(const std::any& value);

// Decides whether a provider settings entry takes part.
using Filter = std::function<bool(const types::UserDBProviderMetaHolder&)>;

namespace detail {
// Walks the providers of the lower-cased domain that every filter accepts,
// in settings order, and hands each (source ID, plugin) to add; the first
// error of a plugin look-up or of add ends the walk. "no userdb providers
// for this domain: %s. existing domains: %s" when no entry has the domain.
orvo::Error WalkProviders(
    const std::string& domain, const std::vector<Filter>& filters,
    const std::function<orvo::Error(const std::string&, const base::PluginPtr&)>& add);
orvo::Error Unsupported();
}  // namespace detail

// The providers of the domain (lower-cased) that every filter accepts, by
// source ID, each as the facet F. Empty without error when the filters
// skipped every provider of the domain. A plugin the pool does not know
// fails the call with "plugin not found", one without the facet with
// "unsupported plugin interface", whichever provider of the domain it is.
template <class F = Plugin>
orvo::Result<std::map<std::string, std::shared_ptr<F>>> GetPlugins(
    const std::string& domain, const std::vector<Filter>& filters = {}) {
  std::map<std::string, std::shared_ptr<F>> out;
  auto err =
      detail::WalkProviders(domain, filters, [&](const std::string& sid, const base::PluginPtr& p) {
        auto f = std::dynamic_pointer_cast<F>(p);
        if (!f) return detail::Unsupported();
        out[sid] = std::move(f);
        return orvo::Error();
      });
  if (err) return Fail(err);
  return out;
}

// The provider settings entry of the source ID, or
// ErrUserDBNoSuchProvider.
orvo::Result<std::shared_ptr<types::UserDBProviderMetaHolder>> GetPluginMeta(
    const std::string& sourceID);
// Every entry of System.UserDBProviders, in list order.
std::vector<std::shared_ptr<types::UserDBProviderMetaHolder>> GetPluginsMetas();
// Removes the entries of the source ID.
void DeleteUserdb(const std::string& sid);

extern const orvo::Error ErrUserDBNoSuchProvider;  // "no userdb provider with this source id"

}  // namespace orvo::plugins::userdb
