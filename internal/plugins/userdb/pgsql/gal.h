// The PostgreSQL provider's part of the global address list: the main
// addresses of users and groups and the redirect addresses, with their names.
#pragma once

#include <boost/describe.hpp>

#include <optional>
#include <string>
#include <vector>

#include "internal/common/jsoncodec/fields.h"
#include "internal/plugins/userdb/pgsql/pool.h"

namespace orvo::plugins::userdb::pgsql::sql {

// A user's row; AlternateEmails comes from a second statement.
struct GALUser {
  std::string ID;
  std::string Email;
  std::string DisplayName;
  std::vector<std::string> AlternateEmails;
};
BOOST_DESCRIBE_STRUCT(GALUser, (), (ID, Email, DisplayName, AlternateEmails))
ORVO_FIELDS(GALUser, {"ID", "", "id"}, {"Email", "", "email"}, {"DisplayName", "", "display_name"},
            {"AlternateEmails", "", "-"})

// A group's or a redirect's row.
struct GALNamed {
  std::string Name;
  std::string Email;
};
BOOST_DESCRIBE_STRUCT(GALNamed, (), (Name, Email))
ORVO_FIELDS(GALNamed, {"Name", "", "name"}, {"Email", "", "email"})

// The row of the address, none when it is no such address.
orvo::Result<std::optional<GALUser>> GetUserGALInfoByEmail(const Context& ctx, Pool& p,
                                                           const std::string& sid,
                                                           const std::string& email);
orvo::Result<std::optional<GALNamed>> GetGroupGALInfoByEmail(const Context& ctx, Pool& p,
                                                             const std::string& sid,
                                                             const std::string& email);
orvo::Result<std::optional<GALNamed>> GetRedirectGALInfoByEmail(const Context& ctx, Pool& p,
                                                                const std::string& sid,
                                                                const std::string& email);
// Every main address of users (without alternates), of groups, and every
// redirect address.
orvo::Result<std::vector<GALUser>> GetAllUsersGALInfo(const Context& ctx, Pool& p,
                                                      const std::string& sid);
orvo::Result<std::vector<GALNamed>> GetAllGroupsGALInfo(const Context& ctx, Pool& p,
                                                        const std::string& sid);
orvo::Result<std::vector<GALNamed>> GetAllRedirectsGALInfo(const Context& ctx, Pool& p,
                                                           const std::string& sid);

}  // namespace orvo::plugins::userdb::pgsql::sql
