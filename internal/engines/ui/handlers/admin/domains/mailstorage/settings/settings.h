// The administrator's pages for the mail storage settings entry of one
// domain (its element of System.MailStorages): show it with the passwords
// left out, an empty entry of a plugin kind, a connection check, the
// replacement of the entry, and the rename of a storage database's access
// key. AddMailstorage also makes the entry of a new domain.
#pragma once

#include <memory>
#include <string>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "internal/common/context.h"
#include "internal/common/jsoncodec/fields.h"
#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"
#include "internal/plugins/mailstorage/settings.h"

namespace orvo::engines::ui::handlers::admin::domains::mailstorage::settings {

using router::Ctx;
using StorageParams = plugins::mailstorage::StorageParams;

// The page object of the two GET routes, and the body of check and update.
struct settingsPage {
  std::string Type;
  boost::json::value Settings;
};
BOOST_DESCRIBE_STRUCT(settingsPage, (), (Type, Settings))

struct accessKeyChange {
  std::string old;
  std::string new_;
};
BOOST_DESCRIBE_STRUCT(accessKeyChange, (), (old, new_))
ORVO_FIELDS(accessKeyChange, {"new_", "new", "", 0})

// GET /domains/:domain/mailstorage/settings
orvo::Error Get(Ctx& c);
// GET /domains/:domain/mailstorage/settings/new?type=
orvo::Error New(Ctx& c);
// POST /domains/:domain/mailstorage/settings/check
orvo::Error Check(Ctx& c);
// POST /domains/:domain/mailstorage/settings
orvo::Error Update(Ctx& c);
// POST /domains/:domain/mailstorage/settings/change_access_key
orvo::Error ChangeAccessKey(Ctx& c);

// Stamps the plugin's name and description and the domain into record and
// appends it to System.MailStorages (nothing when the domain has an entry),
// then waits two seconds or until ctx ends.
orvo::Error AddMailstorage(const common::Context& ctx, const std::string& domain,
                           const std::string& pluginName,
                           const std::shared_ptr<common::jsoncodec::Codable>& record);
// The same, but the domain's entry is replaced by record in one write of the
// settings tree (appended when there is none); a failure before that write
// leaves the stored entry as it was.
orvo::Error ReplaceMailstorage(const common::Context& ctx, const std::string& domain,
                               const std::string& pluginName,
                               const std::shared_ptr<common::jsoncodec::Codable>& record);

// What the pages do with passwords, as pure functions over two records.
// The reply form: a copy with every password empty.
StorageParams WithoutPasswords(const StorageParams& p);
// An empty submitted password stands for the stored one of the same
// connection only while the connection names the same host, port, database
// and user; a connection to anything else keeps the empty password as given,
// so that a check never carries a stored password to another server.
void SubstitutePasswords(StorageParams& submitted, const StorageParams& stored);

}  // namespace orvo::engines::ui::handlers::admin::domains::mailstorage::settings
