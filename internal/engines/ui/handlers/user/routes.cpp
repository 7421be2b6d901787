#include <string_view>

#include "config/sys.h"
#include "internal/engines/ui/handlers/user/calendars/events/find_time.h"
#include "internal/engines/ui/handlers/user/incoming_rules/incoming_rules.h"
#include "internal/engines/ui/handlers/user/profile/profile.h"
#include "internal/engines/ui/handlers/user/recovery_folder/recovery_folder.h"
#include "internal/engines/ui/handlers/user/share_free_time/share_free_time.h"
#include "internal/engines/ui/handlers/user/user.h"
#include "internal/engines/ui/tools/tools.h"

namespace orvo::engines::ui::handlers::user {

namespace {

struct RouteEntry {
  std::string_view methods;  // ", "-separated; one method for a row with a handler
  std::string_view path;
  std::string_view role;
  std::string_view issue;  // the issue whose pages answer the row, while handler is empty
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
    {"GET, POST, DELETE", "/shared_folders", "the user's shared folders", "groupware"},
    {"GET, POST, DELETE", "/shared_folders/access", "grants on the user's shared folders",
     "groupware"},
    {"GET", "/shared_folders/groups", "groups offered for sharing", "groupware"},
    {"GET, POST, PATCH, DELETE", "/address_books", "the user's address books", "groupware"},
    {"GET", "/address_books/groups", "groups offered for sharing", "groupware"},
    {"GET, POST, DELETE, PATCH", "/address_books/access", "grants on the user's address books",
     "groupware"},
    {"GET", "/address_books/with_access", "address books shared with the user", "groupware"},
    {"GET, POST, PATCH, DELETE", "/calendars", "the user's calendars", "groupware"},
    {"GET", "/calendars/default", "default values for a new calendar", "groupware"},
    {"GET", "/calendars/groups", "groups offered for sharing", "groupware"},
    {"GET, POST, DELETE, PATCH", "/calendars/access", "grants on the user's calendars",
     "groupware"},
    {"GET", "/calendars/with_access", "calendars shared with the user", "groupware"},
    {"GET", "/share_free_time", "read the public free-time page settings", "",
     share_free_time::Get},
    {"POST", "/share_free_time", "save the public free-time page settings", "",
     share_free_time::Update},
    {"POST", "/share_free_time/refresh", "new token for the free-time page", "",
     share_free_time::RefreshToken},
    {"GET, POST, DELETE", "/mailbox_shared_access", "delegation of the user's mailbox",
     "groupware"},
    {"GET", "/mailbox_shared_access/groups", "groups offered for delegation", "groupware"},
    {"GET, POST", "/calendars/events", "list events, create or change an event", "groupware"},
    {"GET, DELETE", "/calendars/events/:id", "one event, delete an event", "groupware"},
    {"GET", "/calendars/events/resources", "resources available for events", "groupware"},
    {"POST", "/calendars/events/find_time", "free-time search", "", calendars::events::FindTime},
    {"GET", "/calendars/events/:id/approval_status", "approval state of an event", "groupware"},
    {"POST", "/calendars/events/validate_participants", "check a participant list", "groupware"},
};

}  // namespace

orvo::Error Meta(Ctx& c) {
  meta m;
  m.Version = config::Cfg.Read([](const config::systemConfig& s) { return s.Version; });
  return tools::ServeData(c, m);
}

std::vector<RouteRow> Table() {
  std::vector<RouteRow> out;
  for (const auto& s : kUser)
    admin::AppendRows(out, s.methods, s.path, s.role,
                      s.handler ? router::Handler(s.handler) : router::Handler(), s.issue);
  return out;
}

void RegisterApi(router::Group& g) {
  for (auto& row : Table())
    if (row.Handler) g.Add(row.Method, row.Path, std::move(row.Handler));
}

}  // namespace orvo::engines::ui::handlers::user
