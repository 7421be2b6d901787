/*
 * Holds the table of the administrator's API and turns it into registered routes. Each entry of
 * kAdmin pairs a method and path with a function that makes the handler. Table walks the entries,
 * calls those functions with the restart flag and lets AppendRows expand each entry into rows that
 * own their text; RegisterApi then adds the rows that have a handler to the router group. A new
 * page therefore needs only its header and an entry in kAdmin, and the handlers take the path's
 * parameters from the request by the names written there.
 */
#include <string_view>

#include "internal/engines/ui/handlers/admin/admin.h"
#include "internal/engines/ui/handlers/admin/dashboard/dashboard.h"
#include "internal/engines/ui/handlers/admin/domains/cidr_access/policy/policy.h"
#include "internal/engines/ui/handlers/admin/domains/cidr_access/pools/pools.h"
#include "internal/engines/ui/handlers/admin/domains/dkim/dkim.h"
#include "internal/engines/ui/handlers/admin/domains/domains.h"
#include "internal/engines/ui/handlers/admin/domains/mails_perm_deletion/mails_perm_deletion.h"
#include "internal/engines/ui/handlers/admin/domains/mailstorage/mailboxes/mailboxes.h"
#include "internal/engines/ui/handlers/admin/domains/mailstorage/settings/settings.h"
#include "internal/engines/ui/handlers/admin/domains/migration/migration.h"
#include "internal/engines/ui/handlers/admin/domains/resources/resources.h"
#include "internal/engines/ui/handlers/admin/domains/shared_folders/shared_folders.h"
#include "internal/engines/ui/handlers/admin/domains/userdb/groups/groups.h"
#include "internal/engines/ui/handlers/admin/domains/userdb/redirects/redirects.h"
#include "internal/engines/ui/handlers/admin/domains/userdb/settings/settings.h"
#include "internal/engines/ui/handlers/admin/domains/userdb/userdb.h"
#include "internal/engines/ui/handlers/admin/domains/userdb/users/users.h"
#include "internal/engines/ui/handlers/admin/rules/rules.h"
#include "internal/engines/ui/handlers/admin/security/security.h"
#include "internal/engines/ui/handlers/admin/settings/calendars/calendars.h"
#include "internal/engines/ui/handlers/admin/settings/main_settings/main_settings.h"
#include "internal/engines/ui/handlers/admin/settings/settings_db/settings_db.h"
#include "internal/engines/ui/handlers/admin/settings/smtp_queue/smtp_queue.h"
#include "internal/engines/ui/handlers/admin/settings/zarn/zarn.h"
#include "internal/engines/ui/handlers/sharing/sharing.h"

namespace orvo::engines::ui::handlers::admin {

namespace {

namespace storage = domains::mailstorage::settings;
namespace mailboxes = domains::mailstorage::mailboxes;
namespace userdb = domains::userdb;
namespace udbsettings = domains::userdb::settings;
namespace users = domains::userdb::users;
namespace groups = domains::userdb::groups;
namespace redirects = domains::userdb::redirects;
namespace pools = domains::cidr_access::pools;
namespace policy = domains::cidr_access::policy;
namespace migration = domains::migration;
namespace dkim = domains::dkim;
namespace perm_deletion = domains::mails_perm_deletion;
namespace main_settings = settings::main_settings;
namespace calendars = settings::calendars;
namespace zarn = settings::zarn;
namespace settings_db = settings::settings_db;
namespace smtp_queue = settings::smtp_queue;
namespace resources = domains::resources;
using folders = domains::shared_folders::Routes<sharing::Side::Admin>;
using books = sharing::Books<sharing::Side::Admin>;
using cals = sharing::Calendars<sharing::Side::Admin>;

using Make = router::Handler (*)(const RestartFlag&);

// Adapts a handler that has no use for the restart flag to the signature of Make, so that it can
// stand in the same table column as Restart. The handler is a template argument, so every H gives
// a separate function whose address is a constant, as the constexpr table requires. H may itself
// be a template instance: for the security lists the first bool chooses email (true) or ip (false)
// and the second white list (true) or black list (false), so ListEntries<false, true> serves GET
// on "/security/white_list/ip".
template <orvo::Error (*H)(Ctx&)>
router::Handler Plain(const RestartFlag&) {
  // The function pointer converts to a router::Handler here. Nothing is captured, so handlers made
  // this way share no state through the table, unlike the one from Restart, which holds the flag.
  return H;
}

// One line of the route table as written in the source. The entries are filled by position, and
// the first four members have the same type, so two swapped strings still compile: with path and
// role exchanged, the description would be registered as the path. The views point at string
// literals, which live as long as the program, so an entry owns nothing and the whole table can be
// a compile-time constant.
struct RouteEntry {
  // A path that answers several methods with different functions has one entry for each:
  // "/domains/:domain/dkim" appears three times, for GET, DELETE and POST. Joining methods in one
  // entry would give them all the same handler, because AppendRows copies it into each row.
  std::string_view methods;  // ", "-separated; one method for a row with a handler
  // Relative to the group passed to RegisterApi. A segment that starts with a colon is a
  // parameter, and its name is a contract with the handler: the provider pages read
  // c.Param("domain") and c.Param("sid"), so renaming ":sid" here means changing them too. Two
  // paths may share a handler, as "/settings/smtp_queue/messages/retry" and the same path with
  // "/:id" do; the handler then has to cope with the parameter being absent.
  std::string_view path;
  // A description for readers of the table, such as "delete a provider". It is no permission and
  // does not affect routing: it is copied into the RouteRow, but RegisterApi does not pass it to
  // the router.
  std::string_view role;
  std::string_view issue;  // the issue whose pages answer the row, while make is empty
  // Called anew for each entry whenever Table runs, with the restart flag as its argument. An
  // entry that leaves it out gets null, which Table turns into an empty handler; such an entry
  // still appears in the table but is not registered.
  Make make = nullptr;
};

// The URL space below /backend/admin. Each line is one path with the
// methods it serves; the issue named is the one whose pages answer it.
constexpr RouteEntry kAdmin[] = {
    {"POST", "/restart", "restart request", "", Restart},
    {"GET", "/server_meta", "server meta data", "", Plain<ServerMeta>},
    {"GET", "/dashboard", "dashboard", "", Plain<dashboard::Get>},
    {"GET", "/settings/main", "read the main settings", "", Plain<main_settings::Get>},
    {"POST", "/settings/main", "save the main settings", "", Plain<main_settings::Update>},
    {"GET", "/settings/settings_db/settings", "settings-database parameters", "",
     Plain<settings_db::Get>},
    {"GET", "/settings/settings_db/settings/new", "empty parameters for a new settings database",
     "", Plain<settings_db::New>},
    {"POST", "/settings/settings_db/settings", "save settings-database parameters", "",
     Plain<settings_db::Update>},
    {"POST", "/settings/settings_db/settings/check", "test settings-database parameters", "",
     Plain<settings_db::Check>},
    {"GET", "/settings/settings_db/bg_tasks/tasks", "list background tasks", "",
     Plain<settings_db::Tasks>},
    {"DELETE", "/settings/settings_db/bg_tasks/task/:id", "delete one background task", "",
     Plain<settings_db::DeleteTask>},
    {"GET", "/settings/smtp_queue/settings", "queue-database parameters", "",
     Plain<smtp_queue::Get>},
    {"GET", "/settings/smtp_queue/settings/new", "empty parameters for a new queue database", "",
     Plain<smtp_queue::New>},
    {"POST", "/settings/smtp_queue/settings", "save queue-database parameters", "",
     Plain<smtp_queue::Update>},
    {"POST", "/settings/smtp_queue/settings/check", "test queue-database parameters", "",
     Plain<smtp_queue::Check>},
    {"GET", "/settings/smtp_queue/messages", "list queued messages", "",
     Plain<smtp_queue::Messages>},
    {"POST", "/settings/smtp_queue/messages/delete", "delete queued messages", "",
     Plain<smtp_queue::Delete>},
    {"POST", "/settings/smtp_queue/messages/delete/:id", "delete one queued message", "",
     Plain<smtp_queue::Delete>},
    {"POST", "/settings/smtp_queue/messages/delete_awaiting", "delete the awaiting messages", "",
     Plain<smtp_queue::DeleteAwaiting>},
    {"POST", "/settings/smtp_queue/messages/retry", "retry queued messages", "",
     Plain<smtp_queue::Retry>},
    {"POST", "/settings/smtp_queue/messages/retry/:id", "retry one queued message", "",
     Plain<smtp_queue::Retry>},
    {"GET", "/settings/calendars", "read calendar settings", "", Plain<calendars::Get>},
    {"POST", "/settings/calendars", "save calendar settings", "", Plain<calendars::Update>},
    {"GET", "/settings/zarn", "read webmail settings", "", Plain<zarn::Get>},
    {"POST", "/settings/zarn", "save webmail settings", "", Plain<zarn::Update>},
    {"GET", "/settings/address_rules", "list address rules", "", Plain<rules::ListAddressRules>},
    {"POST", "/settings/address_rules/move", "move an address rule", "",
     Plain<rules::MoveAddressRules>},
    {"POST", "/settings/address_rules/enable", "enable or disable an address rule", "",
     Plain<rules::EnableAddressRules>},
    {"DELETE", "/settings/address_rules", "delete an address rule", "",
     Plain<rules::DeleteAddressRules>},
    {"POST", "/settings/address_rules", "save an address rule", "", Plain<rules::SaveAddressRules>},
    {"GET", "/security/blocked_ips", "list banned addresses", "", Plain<security::BannedIPs>},
    {"DELETE", "/security/blocked_ips", "lift bans", "", Plain<security::LiftBans>},
    {"GET", "/security/white_list/email", "list white-listed senders", "",
     Plain<security::ListEntries<true, true>>},
    {"DELETE", "/security/white_list/email", "remove white-listed senders", "",
     Plain<security::RemoveEntries<true, true>>},
    {"POST", "/security/white_list/email", "add a white-listed sender", "",
     Plain<security::AddEntry<true, true>>},
    {"GET", "/security/white_list/ip", "list white-listed addresses", "",
     Plain<security::ListEntries<false, true>>},
    {"DELETE", "/security/white_list/ip", "remove white-listed addresses", "",
     Plain<security::RemoveEntries<false, true>>},
    {"POST", "/security/white_list/ip", "add a white-listed address", "",
     Plain<security::AddEntry<false, true>>},
    {"GET", "/security/black_list/email", "list black-listed senders", "",
     Plain<security::ListEntries<true, false>>},
    {"DELETE", "/security/black_list/email", "remove black-listed senders", "",
     Plain<security::RemoveEntries<true, false>>},
    {"POST", "/security/black_list/email", "add a black-listed sender", "",
     Plain<security::AddEntry<true, false>>},
    {"GET", "/security/black_list/ip", "list black-listed addresses", "",
     Plain<security::ListEntries<false, false>>},
    {"DELETE", "/security/black_list/ip", "remove black-listed addresses", "",
     Plain<security::RemoveEntries<false, false>>},
    {"POST", "/security/black_list/ip", "add a black-listed address", "",
     Plain<security::AddEntry<false, false>>},
    {"POST", "/domains/add", "add a mail domain", "", Plain<domains::AddDomain>},
    {"DELETE", "/domains/:domain", "delete a mail domain", "", Plain<domains::DeleteDomain>},
    {"GET", "/domains/:domain/rename", "rename status", "", Plain<domains::RenameDomainStatus>},
    {"POST", "/domains/:domain/rename", "start a domain rename", "", Plain<domains::RenameDomain>},
    {"GET", "/domains/:domain/mailstorage/settings", "the domain's storage parameters", "",
     Plain<storage::Get>},
    {"GET", "/domains/:domain/mailstorage/settings/new", "empty storage parameters", "",
     Plain<storage::New>},
    {"POST", "/domains/:domain/mailstorage/settings/check", "test storage parameters", "",
     Plain<storage::Check>},
    {"POST", "/domains/:domain/mailstorage/settings", "save storage parameters", "",
     Plain<storage::Update>},
    {"POST", "/domains/:domain/mailstorage/settings/change_access_key",
     "change a storage's access key", "", Plain<storage::ChangeAccessKey>},
    {"GET", "/domains/:domain/mailstorage/mailboxes", "list mailboxes", "", Plain<mailboxes::Get>},
    {"DELETE", "/domains/:domain/mailstorage/mailboxes", "delete mailboxes", "",
     Plain<mailboxes::Delete>},
    {"POST", "/domains/:domain/mailstorage/mailboxes/clear_recovery", "empty recovery folders", "",
     Plain<mailboxes::ClearRecovery>},
    {"POST", "/domains/:domain/mailstorage/mailboxes/set_archive", "archive or unarchive mailboxes",
     "", Plain<mailboxes::SetArchive>},
    {"GET", "/domains/:domain/mailstorage/mailboxes/:email/export", "export status", "",
     Plain<mailboxes::GetExport>},
    {"POST", "/domains/:domain/mailstorage/mailboxes/:email/export", "start an export", "",
     Plain<mailboxes::StartExport>},
    {"POST", "/domains/:domain/mailstorage/mailboxes/:email/rename", "rename a mailbox", "",
     Plain<mailboxes::RenameMailbox>},
    {"POST", "/domains/:domain/mailstorage/mailboxes/:email/change_storage",
     "start a move to another storage", "", Plain<mailboxes::StartChangeStorage>},
    {"GET", "/domains/:domain/mailstorage/mailboxes/:email/change_storage", "the move's status", "",
     Plain<mailboxes::GetChangeStorage>},
    {"POST", "/domains/:domain/userdb/add", "add a user-directory provider", "",
     Plain<userdb::Add>},
    {"GET", "/domains/:domain/userdb/:sid/settings", "read provider parameters", "",
     Plain<udbsettings::Get>},
    {"POST", "/domains/:domain/userdb/:sid/settings", "save provider parameters", "",
     Plain<udbsettings::Update>},
    {"POST", "/domains/:domain/userdb/:sid/settings/check", "test provider parameters", "",
     Plain<udbsettings::Check>},
    {"DELETE", "/domains/:domain/userdb/:sid", "delete a provider", "", Plain<userdb::Delete>},
    {"GET", "/domains/:domain/userdb/:sid/users", "list users", "", Plain<users::Get>},
    {"POST", "/domains/:domain/userdb/:sid/users", "add or change a user", "", Plain<users::Add>},
    {"DELETE", "/domains/:domain/userdb/:sid/users", "delete a user", "", Plain<users::Delete>},
    {"GET", "/domains/:domain/userdb/:sid/redirects", "list redirects", "", Plain<redirects::Get>},
    {"POST", "/domains/:domain/userdb/:sid/redirects", "add or change a redirect", "",
     Plain<redirects::Add>},
    {"DELETE", "/domains/:domain/userdb/:sid/redirects", "delete a redirect", "",
     Plain<redirects::Delete>},
    {"GET", "/domains/:domain/userdb/:sid/groups", "list groups", "", Plain<groups::Get>},
    {"POST", "/domains/:domain/userdb/:sid/groups", "add or change a group", "",
     Plain<groups::Add>},
    {"DELETE", "/domains/:domain/userdb/:sid/groups", "delete a group", "", Plain<groups::Delete>},
    {"POST", "/domains/:domain/userdb/:sid/groups/:gid/user", "add or remove user members", "",
     Plain<groups::MemberUser>},
    {"POST", "/domains/:domain/userdb/:sid/groups/:gid/group", "add or remove group members", "",
     Plain<groups::MemberGroup>},
    {"GET", "/domains/:domain/migration", "read migration-mode parameters", "",
     Plain<migration::Get>},
    {"POST", "/domains/:domain/migration", "save migration-mode parameters", "",
     Plain<migration::Save>},
    {"GET", "/domains/:domain/dkim", "read the DKIM key", "", Plain<dkim::Get>},
    {"DELETE", "/domains/:domain/dkim", "delete the DKIM key", "", Plain<dkim::Delete>},
    {"POST", "/domains/:domain/dkim", "create the DKIM key", "", Plain<dkim::Add>},
    {"GET", "/domains/:domain/mails_perm_deletion", "permanent deletion status", "",
     Plain<perm_deletion::GetDeletion>},
    {"POST", "/domains/:domain/mails_perm_deletion", "start a permanent deletion", "",
     Plain<perm_deletion::StartDeletion>},
    {"GET", "/domains/:domain/incoming_rules", "list the domain's incoming rules", "",
     Plain<rules::ListDomainIncoming>},
    {"POST", "/domains/:domain/incoming_rules/move", "move a rule", "",
     Plain<rules::MoveDomainIncoming>},
    {"POST", "/domains/:domain/incoming_rules/enable", "enable or disable a rule", "",
     Plain<rules::EnableDomainIncoming>},
    {"DELETE", "/domains/:domain/incoming_rules", "delete a rule", "",
     Plain<rules::DeleteDomainIncoming>},
    {"POST", "/domains/:domain/incoming_rules", "save a rule", "",
     Plain<rules::SaveDomainIncoming>},
    {"GET", "/domains/:domain/incoming_rules/folders", "folders offered as rule targets", "",
     Plain<rules::DomainFolders>},
    {"GET", "/domains/:domain/outgoing_rules", "list the domain's outgoing rules", "",
     Plain<rules::ListDomainOutgoing>},
    {"POST", "/domains/:domain/outgoing_rules/move", "move a rule", "",
     Plain<rules::MoveDomainOutgoing>},
    {"POST", "/domains/:domain/outgoing_rules/enable", "enable or disable a rule", "",
     Plain<rules::EnableDomainOutgoing>},
    {"DELETE", "/domains/:domain/outgoing_rules", "delete a rule", "",
     Plain<rules::DeleteDomainOutgoing>},
    {"POST", "/domains/:domain/outgoing_rules", "save a rule", "",
     Plain<rules::SaveDomainOutgoing>},
    {"GET", "/domains/:domain/outgoing_rules/groups", "groups offered in rules", "",
     Plain<rules::DomainGroups>},
    {"GET", "/domains/:domain/outgoing_rules/group_emails", "group addresses offered in rules", "",
     Plain<rules::DomainGroupEmails>},
    {"GET", "/domains/:domain/cidr_access/pools", "list address pools", "", Plain<pools::Get>},
    {"POST", "/domains/:domain/cidr_access/pools", "add or change an address pool", "",
     Plain<pools::AddUpdate>},
    {"DELETE", "/domains/:domain/cidr_access/pools", "delete address pools", "",
     Plain<pools::Delete>},
    {"GET", "/domains/:domain/cidr_access/policy", "list group policies", "", Plain<policy::Get>},
    {"POST", "/domains/:domain/cidr_access/policy", "add a group policy", "", Plain<policy::Add>},
    {"DELETE", "/domains/:domain/cidr_access/policy", "delete group policies", "",
     Plain<policy::Delete>},
    {"GET", "/domains/:domain/cidr_access/policy/enabled", "whether the policy is enforced", "",
     Plain<policy::GetEnabled>},
    {"POST", "/domains/:domain/cidr_access/policy/enabled", "set whether the policy is enforced",
     "", Plain<policy::SetEnabled>},
    {"GET", "/domains/:domain/cidr_access/policy/avaliable_groups", "groups without a policy", "",
     Plain<policy::GetAvaliableGroups>},
    // The groupware: shared folders, address books, calendars and resources.
    {"GET", "/domains/:domain/shared_folders", "list shared folders", "", Plain<folders::Get>},
    {"POST", "/domains/:domain/shared_folders", "create a shared folder", "", Plain<folders::Add>},
    {"DELETE", "/domains/:domain/shared_folders", "delete shared folders", "",
     Plain<folders::Delete>},
    {"GET", "/domains/:domain/shared_folders/groups", "groups offered for sharing", "",
     Plain<folders::GetGroups>},
    {"GET", "/domains/:domain/shared_folders/access", "grants on a shared folder", "",
     Plain<folders::GetAccess>},
    {"POST", "/domains/:domain/shared_folders/access", "grant access to a shared folder", "",
     Plain<folders::AddAccess>},
    {"DELETE", "/domains/:domain/shared_folders/access", "revoke access to a shared folder", "",
     Plain<folders::DeleteAccess>},
    {"GET", "/domains/:domain/shared_address_books", "list shared address books", "",
     Plain<books::Get>},
    {"POST", "/domains/:domain/shared_address_books", "create a shared address book", "",
     Plain<books::Add>},
    {"PATCH", "/domains/:domain/shared_address_books", "rename a shared address book", "",
     Plain<books::Update>},
    {"DELETE", "/domains/:domain/shared_address_books", "delete shared address books", "",
     Plain<books::Delete>},
    {"GET", "/domains/:domain/shared_address_books/groups", "groups offered for sharing", "",
     Plain<books::GetGroups>},
    {"GET", "/domains/:domain/shared_address_books/access", "grants on an address book", "",
     Plain<books::GetAccess>},
    {"POST", "/domains/:domain/shared_address_books/access", "grant access to an address book", "",
     Plain<books::AddAccess>},
    {"DELETE", "/domains/:domain/shared_address_books/access", "revoke access to an address book",
     "", Plain<books::DeleteAccess>},
    {"PATCH", "/domains/:domain/shared_address_books/access", "change a grant on an address book",
     "", Plain<books::UpdateAccess>},
    {"GET", "/domains/:domain/shared_calendars", "list shared calendars", "", Plain<cals::Get>},
    {"POST", "/domains/:domain/shared_calendars", "create a shared calendar", "", Plain<cals::Add>},
    {"PATCH", "/domains/:domain/shared_calendars", "change a shared calendar", "",
     Plain<cals::Update>},
    {"DELETE", "/domains/:domain/shared_calendars", "delete shared calendars", "",
     Plain<cals::Delete>},
    {"GET", "/domains/:domain/shared_calendars/default", "default values for a new shared calendar",
     "", Plain<cals::GetDefault>},
    {"GET", "/domains/:domain/shared_calendars/groups", "groups offered for sharing", "",
     Plain<cals::GetGroups>},
    {"GET", "/domains/:domain/shared_calendars/access", "grants on a calendar", "",
     Plain<cals::GetAccess>},
    {"POST", "/domains/:domain/shared_calendars/access", "grant access to a calendar", "",
     Plain<cals::AddAccess>},
    {"DELETE", "/domains/:domain/shared_calendars/access", "revoke access to a calendar", "",
     Plain<cals::DeleteAccess>},
    {"PATCH", "/domains/:domain/shared_calendars/access", "change a grant on a calendar", "",
     Plain<cals::UpdateAccess>},
    {"GET", "/domains/:domain/resources/offices", "list offices", "", Plain<resources::GetOffices>},
    {"POST", "/domains/:domain/resources/offices", "create or change an office", "",
     Plain<resources::SaveOffice>},
    {"DELETE", "/domains/:domain/resources/offices/:id", "delete an office", "",
     Plain<resources::DeleteOffice>},
    {"GET", "/domains/:domain/resources/categories", "list resource categories", "",
     Plain<resources::GetCategories>},
    {"POST", "/domains/:domain/resources/categories", "create or change a resource category", "",
     Plain<resources::SaveCategory>},
    {"DELETE", "/domains/:domain/resources/categories/:id", "delete a resource category", "",
     Plain<resources::DeleteCategory>},
    {"GET", "/domains/:domain/resources/resources", "list bookable resources", "",
     Plain<resources::GetResources>},
    {"POST", "/domains/:domain/resources/resources", "create or change a bookable resource", "",
     Plain<resources::SaveResource>},
    {"DELETE", "/domains/:domain/resources/resources/:id", "delete a bookable resource", "",
     Plain<resources::DeleteResource>},
    {"POST", "/domains/:domain/resources/resources/check_script",
     "check a resource's booking script", "", Plain<resources::CheckScript>},
    {"GET", "/domains/:domain/resources/resources/groups", "groups offered for resource access", "",
     Plain<sharing::GetGroups<sharing::Side::Admin>>},
    {"GET", "/domains/:domain/resources/resources/access", "grants on a resource's calendar", "",
     Plain<sharing::ResourceAccess::GetAccess>},
    {"POST", "/domains/:domain/resources/resources/access", "grant access to a resource", "",
     Plain<sharing::ResourceAccess::AddAccess>},
    {"DELETE", "/domains/:domain/resources/resources/access", "revoke access to a resource", "",
     Plain<sharing::ResourceAccess::DeleteAccess>},
};

}  // namespace

// Appends one row to out for each method in the list, all with the same path, role, handler and
// issue; rows already in out stay. For "GET, POST" the first pass finds the comma at 3, takes
// "GET" and leaves " POST"; the second finds no comma, takes " POST", strips the space and leaves
// nothing, so two rows result. An empty list adds no row. The list must have no empty item in the
// middle: "GET,,POST" would also give a row with an empty method.
void AppendRows(std::vector<RouteRow>& out, std::string_view methods, std::string_view path,
                std::string_view role, const router::Handler& handler, std::string_view issue) {
  // Each pass removes one item from the front of methods, so the loop ends after the last one. A
  // comma at the very end does no harm: after "GET," the rest is empty and no further row is made.
  while (!methods.empty()) {
    size_t comma = methods.find(',');
    // With no comma left, comma is npos, and substr cuts that count down to the length, so the
    // last or only method is taken whole. Only a view is moved here; no text is copied until the
    // row is built.
    std::string_view m = methods.substr(0, comma);
    // The case without a comma needs its own branch: npos + 1 wraps round to 0, so substr(comma +
    // 1) would return the whole list again and the loop would never end. With a comma, comma + 1
    // is at most the length, which substr accepts, giving an empty view when the comma was the
    // last character.
    methods = comma == std::string_view::npos ? std::string_view{} : methods.substr(comma + 1);
    while (!m.empty() && m.front() == ' ') m.remove_prefix(1);
    // The strings are copied so that the row owns its text and does not depend on the life of the
    // caller's views. The handler is copied and not moved because the next method in the list
    // needs it as well. Only leading spaces have been stripped from m, so a space before a comma,
    // as in "GET ,POST", would stay in the method's name.
    out.push_back(RouteRow{std::string(m), std::string(path), std::string(role), handler,
                           std::string(issue)});
  }
}

// Gives the routes as data, in the order of kAdmin, including any entry that has no handler, so a
// caller can inspect the API without a router. Each call builds new rows and new handlers. The
// restart flag reaches every make function, but Plain ignores it, and only the handler from
// Restart keeps a copy; that copy refers to the same flag as the caller's, which is how the
// request becomes visible outside.
std::vector<RouteRow> Table(const RestartFlag& restart) {
  std::vector<RouteRow> out;
  // Both branches of the conditional become a router::Handler, the null one an empty handler that
  // tests false in RegisterApi. The temporary handler lives until AppendRows returns, and the rows
  // keep copies of it. The entry for "/server_meta", for example, calls Plain<ServerMeta>, which
  // yields ServerMeta as a handler, and adds a single GET row.
  for (const auto& s : kAdmin)
    AppendRows(out, s.methods, s.path, s.role, s.make ? s.make(restart) : nullptr, s.issue);
  return out;
}

// Adds the API to g, whose own prefix comes before the paths of the table. The flag passed here
// must be the one the caller watches for a restart, because the handler for "/restart" stores true
// in it and does nothing else to stop the process.
void RegisterApi(router::Group& g, const RestartFlag& restart) {
  // The temporary table lives until the loop ends, and nobody else sees it, so each handler can be
  // moved out of its row. The test comes before the move, while the row still holds its handler;
  // rows with an empty one are passed over, leaving their path and method unregistered by this
  // function. Routes are added in table order.
  for (auto& row : Table(restart))
    if (row.Handler) g.Add(row.Method, row.Path, std::move(row.Handler));
}

}  // namespace orvo::engines::ui::handlers::admin
