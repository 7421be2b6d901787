/*
 * Declares the user's part of the web API as one constant table and turns it into router entries.
 * Table expands the entries into rows through the admin helper, and RegisterApi adds those rows
 * that have a handler to the group it is given. Shared folders, address books and calendars are
 * served by the User side of shared handler templates, so their behaviour is changed there and not
 * here. A new endpoint needs only a new entry, whose handler must be a plain function taking Ctx&
 * and returning an Error.
 */
#include <string_view>

#include "config/sys.h"
#include "internal/engines/ui/handlers/admin/domains/shared_folders/shared_folders.h"
#include "internal/engines/ui/handlers/sharing/sharing.h"
#include "internal/engines/ui/handlers/user/calendars/events/approvals.h"
#include "internal/engines/ui/handlers/user/calendars/events/events.h"
#include "internal/engines/ui/handlers/user/calendars/events/find_time.h"
#include "internal/engines/ui/handlers/user/incoming_rules/incoming_rules.h"
#include "internal/engines/ui/handlers/user/mailbox_shared_access/mailbox_shared_access.h"
#include "internal/engines/ui/handlers/user/profile/profile.h"
#include "internal/engines/ui/handlers/user/recovery_folder/recovery_folder.h"
#include "internal/engines/ui/handlers/user/share_free_time/share_free_time.h"
#include "internal/engines/ui/handlers/user/user.h"
#include "internal/engines/ui/tools/tools.h"

namespace orvo::engines::ui::handlers::user {

namespace {

using folders = admin::domains::shared_folders::Routes<sharing::Side::User>;
using books = sharing::Books<sharing::Side::User>;
using cals = sharing::Calendars<sharing::Side::User>;
namespace delegation = mailbox_shared_access;

// One entry of the table below. It holds only views and a function pointer, which lets the table
// be constexpr; the views do not own their text, so they must point at something that outlives the
// table, as the string literals do.
struct RouteEntry {
  // The same path appears in several entries when its methods have different handlers: GET and
  // POST of /recovery_folder are two entries, leading to Get and Save.
  std::string_view methods;  // ", "-separated; one method for a row with a handler
  // Relative to the group the routes are added to. A part such as :id is a parameter, and a fixed
  // path like /calendars/events/resources has the same shape as /calendars/events/:id, so a new
  // path under an :id entry should be checked against how the router tells them apart.
  std::string_view path;
  // A short text telling what the endpoint is for. It is handed on to the rows, and RegisterApi
  // does not look at it, so it has no effect on which routes are added.
  std::string_view role;
  std::string_view issue;  // the issue whose pages answer the row, while handler is empty
  // A bare pointer, so a captureless function fits but an object with state does not. The default
  // of null marks an entry that is listed in Table yet gets no route from RegisterApi.
  orvo::Error (*handler)(Ctx&) = nullptr;
};

// The URL space below /backend/user.
constexpr RouteEntry kUser[] = {
    {"GET", "/meta", "user meta data", "", Meta},
    {"GET", "/profile", "the user's profile page data", "", profile::Get},
    {"GET", "/recovery_folder", "read the recovery-folder setting", "", recovery_folder::Get},
    {"POST", "/recovery_folder", "save the recovery-folder setting", "", recovery_folder::Save},
    {"GET", "/incoming_rules", "list the user's incoming rules", "", incoming_rules::List},
    {"POST", "/incoming_rules/move", "move a rule", "", incoming_rules::Move},
    {"POST", "/incoming_rules/enable", "enable or disable a rule", "", incoming_rules::Enable},
    {"DELETE", "/incoming_rules", "delete a rule", "", incoming_rules::Delete},
    {"POST", "/incoming_rules", "save a rule", "", incoming_rules::Save},
    {"GET", "/incoming_rules/folders", "folders offered as rule targets", "",
     incoming_rules::Folders},
    {"GET", "/share_free_time", "read the public free-time page settings", "",
     share_free_time::Get},
    {"POST", "/share_free_time", "save the public free-time page settings", "",
     share_free_time::Update},
    {"POST", "/share_free_time/refresh", "new token for the free-time page", "",
     share_free_time::RefreshToken},
    {"GET", "/calendars/events", "list the user's events", "", calendars::events::GetEvents},
    {"POST", "/calendars/events", "create or change an event", "", calendars::events::CreateUpdate},
    {"GET", "/calendars/events/:id", "one event", "", calendars::events::GetEvent},
    {"DELETE", "/calendars/events/:id", "delete an event", "", calendars::events::DeleteEvent},
    {"GET", "/calendars/events/resources", "resources available for events", "",
     calendars::events::GetResources},
    {"POST", "/calendars/events/find_time", "free-time search", "", calendars::events::FindTime},
    {"GET", "/calendars/events/:id/approval_status", "approval state of an event", "",
     calendars::events::GetEventApprovalStatus},
    {"POST", "/calendars/events/validate_participants", "check a participant list", "",
     calendars::events::ValidateParticipants},
    // The groupware: shared folders, address books, calendars and the
    // delegation of the mailbox.
    {"GET", "/shared_folders", "list the user's shared folders", "", folders::Get},
    {"POST", "/shared_folders", "create a shared folder", "", folders::Add},
    {"DELETE", "/shared_folders", "delete shared folders", "", folders::Delete},
    {"GET", "/shared_folders/access", "grants on a shared folder", "", folders::GetAccess},
    {"POST", "/shared_folders/access", "grant access to a shared folder", "", folders::AddAccess},
    {"DELETE", "/shared_folders/access", "revoke access to a shared folder", "",
     folders::DeleteAccess},
    {"GET", "/shared_folders/groups", "groups offered for sharing", "", folders::GetGroups},
    {"GET", "/address_books", "list the user's address books", "", books::Get},
    {"POST", "/address_books", "create an address book", "", books::Add},
    {"PATCH", "/address_books", "rename an address book", "", books::Update},
    {"DELETE", "/address_books", "delete address books", "", books::Delete},
    {"GET", "/address_books/groups", "groups offered for sharing", "", books::GetGroups},
    {"GET", "/address_books/access", "grants on an address book", "", books::GetAccess},
    {"POST", "/address_books/access", "grant access to an address book", "", books::AddAccess},
    {"DELETE", "/address_books/access", "revoke access to an address book", "",
     books::DeleteAccess},
    {"PATCH", "/address_books/access", "change a grant on an address book", "",
     books::UpdateAccess},
    {"GET", "/address_books/with_access", "address books shared with the user", "",
     sharing::BooksWithAccess},
    {"GET", "/calendars", "list the user's calendars", "", cals::Get},
    {"POST", "/calendars", "create a calendar", "", cals::Add},
    {"PATCH", "/calendars", "change a calendar", "", cals::Update},
    {"DELETE", "/calendars", "delete calendars", "", cals::Delete},
    {"GET", "/calendars/default", "default values for a new calendar", "", cals::GetDefault},
    {"GET", "/calendars/groups", "groups offered for sharing", "", cals::GetGroups},
    {"GET", "/calendars/access", "grants on a calendar", "", cals::GetAccess},
    {"POST", "/calendars/access", "grant access to a calendar", "", cals::AddAccess},
    {"DELETE", "/calendars/access", "revoke access to a calendar", "", cals::DeleteAccess},
    {"PATCH", "/calendars/access", "change a grant on a calendar", "", cals::UpdateAccess},
    {"GET", "/calendars/with_access", "calendars shared with the user", "",
     sharing::CalendarsWithAccess},
    {"GET", "/mailbox_shared_access", "the mailbox's delegates", "", delegation::Get},
    {"POST", "/mailbox_shared_access", "delegate the mailbox", "", delegation::Add},
    {"DELETE", "/mailbox_shared_access", "withdraw a delegation", "", delegation::Delete},
    {"GET", "/mailbox_shared_access/groups", "groups offered for delegation", "",
     sharing::GetGroups<sharing::Side::User>},
};

}  // namespace

// Serves the version from the system configuration; it reads nothing about the user from the
// request.
orvo::Error Meta(Ctx& c) {
  meta m;
  // The lambda returns the version by value, so no reference into the configuration outlives the
  // read.
  m.Version = config::Cfg.Read([](const config::systemConfig& s) { return s.Version; });
  return tools::ServeData(c, m);
}

// Builds a new vector on each call, so a caller may change the rows or move parts out of them
// without affecting other callers.
std::vector<RouteRow> Table() {
  std::vector<RouteRow> out;
  // A null pointer is turned into a default-built Handler explicitly, and RegisterApi relies on
  // that being false when tested. For /profile the pointer profile::Get is wrapped and passed on
  // together with its method, path and texts.
  for (const auto& s : kUser)
    admin::AppendRows(out, s.methods, s.path, s.role,
                      s.handler ? router::Handler(s.handler) : router::Handler(), s.issue);
  return out;
}

// Rows without a handler are skipped, so requests for them get no route from here.
void RegisterApi(router::Group& g) {
  // The loop keeps the temporary vector alive until it ends, and since the rows belong to this
  // call alone, each handler can be moved into the router instead of copied.
  for (auto& row : Table())
    if (row.Handler) g.Add(row.Method, row.Path, std::move(row.Handler));
}

}  // namespace orvo::engines::ui::handlers::user
