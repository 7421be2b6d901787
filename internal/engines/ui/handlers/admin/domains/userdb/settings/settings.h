// The settings of one user-directory provider: shown with its password left
// out, replaced, and checked. A check runs on the candidate settings alone:
// they never become a provider of the domain, not even for the check.
#pragma once

#include <memory>
#include <string>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin::domains::userdb::settings {

using router::Ctx;

struct udbSettings {
  std::string Type;
  std::string Name;
  bool UseInGal = false;
  std::string Email;
  boost::json::value Params;
};
BOOST_DESCRIBE_STRUCT(udbSettings, (), (Type, Name, UseInGal, Email, Params))

// GET /domains/:domain/userdb/:sid/settings
orvo::Error Get(Ctx& c);
// POST /domains/:domain/userdb/:sid/settings
orvo::Error Update(Ctx& c);
// POST /domains/:domain/userdb/:sid/settings/check
orvo::Error Check(Ctx& c);

// The record with its password emptied (a copy).
std::shared_ptr<common::jsoncodec::Codable> WithoutPassword(
    const std::shared_ptr<common::jsoncodec::Codable>& rec);
// An empty password of the submitted record stands for the stored one only
// while the record names the same server and account as the stored one
// (PostgreSQL: host, port, database, user; LDAP: the addresses and the bind
// DN); otherwise it stays empty.
void SubstitutePassword(common::jsoncodec::Codable& submitted,
                        const common::jsoncodec::Codable& stored);

}  // namespace orvo::engines::ui::handlers::admin::domains::userdb::settings
