// The connection to an LDAP directory that every look-up of the LDAP user
// directory runs on: opened per operation with fail-over over the provider's
// URLs, bound as the service account (or anonymously), searched with paged
// results, and closed when the operation ends. Every request is bounded by
// the caller's context and by a limit of its own, so a stalled server cannot
// hold a caller longer than its deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/userdb/settings.h"
#include "internal/types/directory.h"

typedef struct ldap LDAP;

namespace orvo::plugins::userdb::ldap::udb {

using userdb::LdapConnectionParams;

extern const orvo::Error ErrNoSuchID;      // "no connection with this ID"
extern const orvo::Error ErrNotConnected;  // "not connected"

// The longest a single request (connect, bind or one page of a search) may
// take when the caller's context allows more.
inline constexpr std::chrono::seconds RequestTimeLimit{10};
// Entries asked for per page of a search.
inline constexpr int PageSize = 400;

// The provider's live settings record of the source.
orvo::Result<std::shared_ptr<const LdapConnectionParams>> GetSettings(const std::string& sourceID);

// One entry found: its DN and its attributes in the order the server sent
// them. Values are bytes; binary attributes come unchanged.
struct Entry {
  std::string DN;
  std::vector<std::pair<std::string, std::vector<std::string>>> Attrs;

  // The values of the first attribute named exactly name; none when absent.
  const std::vector<std::string>& Values(std::string_view name) const;
  // Its first value, or empty.
  std::string First(std::string_view name) const;
};

enum class Scope { Base, Subtree };

// Filter value escaping of RFC 4515: NUL, "(", ")", "*", "\" and every byte
// from 0x80 up become a backslash and two lower-case hexadecimal digits.
std::string EscapeFilter(std::string_view value);

// s cut at every sep.
std::vector<std::string> Split(std::string_view s, char sep);

// The member value of a DN whose members are not named by DN: the value of
// its first component ("uid=u1,ou=x" gives "u1").
std::string FirstRDNValue(std::string_view dn);

class activeConn {
 public:
  activeConn(LDAP* conn, std::shared_ptr<const LdapConnectionParams> params)
      : Conn(conn), Params(std::move(params)) {}
  ~activeConn();
  activeConn(const activeConn&) = delete;
  activeConn& operator=(const activeConn&) = delete;

  void CloseConn();

  // Entries below base (ConnectBaseDN when empty) that match the filter,
  // all pages together. An empty attribute list asks for every attribute.
  // A failed search is an error, never an empty answer, so that callers do
  // not keep a failure as "nothing found"; a base object that does not exist
  // is no entry.
  orvo::Result<std::vector<Entry>> Search(const common::Context& ctx, std::string base,
                                          const std::string& filter, Scope scope,
                                          const std::vector<std::string>& attrs);

  struct AuthAnswer {
    bool Authenticated = false;
    bool IsMaster = false;
  };
  // Whether the password binds as the user of the address, and, when asked,
  // whether the user is a master user. A wrong password, an unknown user, an
  // empty password or unreachable servers answer "not authenticated"; an
  // address without "@" is "invalid email"; a failed search is its error.
  orvo::Result<AuthAnswer> CheckAuth(const common::Context& ctx, const std::string& email,
                                     const std::string& password, bool checkMaster);

  // Look-ups of the directory.
  orvo::Result<std::string> NormalizeEmail(const common::Context& ctx, const std::string& email);
  orvo::Result<std::string> UserByEmail(const common::Context& ctx, const std::string& email);
  // -1 when the directory keeps no quota for the address.
  orvo::Result<std::int64_t> UserQuotaMB(const common::Context& ctx, const std::string& email);
  orvo::Result<std::vector<std::string>> ExpandAlias(const common::Context& ctx,
                                                     const std::string& alias);
  orvo::Result<std::vector<std::string>> FindGroupMembersByGroupName(const common::Context& ctx,
                                                                     const std::string& name);
  orvo::Result<std::vector<std::string>> UserGroups(const common::Context& ctx,
                                                    const std::string& email);
  orvo::Result<std::vector<std::string>> GroupList(const common::Context& ctx);
  orvo::Result<std::vector<std::string>> GroupEmailList(const common::Context& ctx);

  // The global address list: the entries of one kind for an address, or of
  // every entry of that kind for the empty address.
  using GALList = std::vector<std::shared_ptr<types::GALObjectInfo>>;
  orvo::Result<GALList> GALFindUser(const common::Context& ctx, const std::string& email);
  orvo::Result<GALList> GALFindGroup(const common::Context& ctx, const std::string& email);
  orvo::Result<GALList> GALFindAlias(const common::Context& ctx, const std::string& email);
  orvo::Result<GALList> GetGALAllUsersInfos(const common::Context& ctx);
  // The first entry of users, then groups, then aliases; null for none.
  orvo::Result<std::shared_ptr<types::GALObjectInfo>> GetGALObjectInfo(const common::Context& ctx,
                                                                       const std::string& email);

  LDAP* Conn;
  std::shared_ptr<const LdapConnectionParams> Params;

 private:
  class Seen;
  orvo::Result<std::vector<std::string>> FindAlternateAddress(const common::Context& ctx,
                                                              const std::string& email);
  orvo::Result<std::vector<std::string>> FindRedirects(const common::Context& ctx,
                                                       const std::string& email, Seen& seen);
  orvo::Result<std::vector<std::string>> FindMembersByGroupEmail(const common::Context& ctx,
                                                                 const std::string& email,
                                                                 Seen& seen);
  // Calls fn for each member entry (and whether it is a group) of the groups
  // whose keyAttr is key; members that are gone or fail the extra filters
  // are skipped. The first error of fn ends the walk.
  using MemberFunc = std::function<orvo::Error(const Entry&, bool)>;
  orvo::Error eachMember(const common::Context& ctx, const std::string& keyAttr,
                         const std::string& key, const MemberFunc& fn);
  orvo::Error expandGroup(const common::Context& ctx, const std::string& email, Seen& seen,
                          std::vector<std::string>& out);
  orvo::Error expandGroupByName(const common::Context& ctx, const std::string& name, Seen& seen,
                                std::vector<std::string>& out);
  orvo::Error upperGroup(const common::Context& ctx, const std::string& dn,
                         std::vector<std::string>& out);
  // The member's entry, or none when it is gone or fails the extra filters.
  orvo::Result<std::optional<Entry>> resolveMember(const common::Context& ctx,
                                                   const std::string& value,
                                                   std::vector<std::string> attrs);
  bool isMaster(const common::Context& ctx, const std::string& userDN, orvo::Error& err);
  orvo::Result<GALList> galFind(const common::Context& ctx, const std::string& email,
                                const std::string& objectClass, const std::string& mailAttr,
                                int kind);
  std::string withUserFilter(const std::string& f) const;
  std::string withGroupFilter(const std::string& f) const;
};

// A bound connection for the source: each URL of ConnectURIs in order until
// one connects and binds; ErrNotConnected when none does.
orvo::Result<std::unique_ptr<activeConn>> OpenConnection(const common::Context& ctx,
                                                         const std::string& sourceID);
// The same over a settings record that need not be any source's.
orvo::Result<std::unique_ptr<activeConn>> OpenConnection(
    const common::Context& ctx, const std::shared_ptr<const LdapConnectionParams>& params);

}  // namespace orvo::plugins::userdb::ldap::udb
