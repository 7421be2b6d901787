#include <string_view>

#include "config/sys.h"
#include "internal/engines/ui/handlers/user/user.h"
#include "internal/engines/ui/tools/tools.h"

namespace orvo::engines::ui::handlers::user {

namespace {

struct Spec {
  std::string_view methods;  // ", "-separated; one method for a row with a handler
  std::string_view path;
  std::string_view role;
  std::string_view issue;  // the issue whose pages answer the row, while handler is empty
  orvo::Error (*handler)(Ctx&) = nullptr;
};

// The URL space below /backend/user.
constexpr Spec kUser[] = {
    {"GET", "/meta", "user meta data", "", Meta},
    {"GET", "/profile", "the user's profile page data", "J13"},
    {"GET, POST", "/recovery_folder", "read, save the recovery-folder setting", "J13"},
    {"GET", "/incoming_rules", "list the user's incoming rules", "J12"},
    {"POST", "/incoming_rules/move", "move a rule", "J12"},
    {"POST", "/incoming_rules/enable", "enable or disable a rule", "J12"},
    {"DELETE, POST", "/incoming_rules", "delete, save a rule", "J12"},
    {"GET", "/incoming_rules/folders", "folders offered as rule targets", "J12"},
    {"GET, POST, DELETE", "/shared_folders", "the user's shared folders", "piece-05 groupware"},
    {"GET, POST, DELETE", "/shared_folders/access", "grants on the user's shared folders",
     "piece-05 groupware"},
    {"GET", "/shared_folders/groups", "groups offered for sharing", "piece-05 groupware"},
    {"GET, POST, PATCH, DELETE", "/address_books", "the user's address books",
     "piece-05 groupware"},
    {"GET", "/address_books/groups", "groups offered for sharing", "piece-05 groupware"},
    {"GET, POST, DELETE, PATCH", "/address_books/access", "grants on the user's address books",
     "piece-05 groupware"},
    {"GET", "/address_books/with_access", "address books shared with the user",
     "piece-05 groupware"},
    {"GET, POST, PATCH, DELETE", "/calendars", "the user's calendars", "piece-05 groupware"},
    {"GET", "/calendars/default", "default values for a new calendar", "piece-05 groupware"},
    {"GET", "/calendars/groups", "groups offered for sharing", "piece-05 groupware"},
    {"GET, POST, DELETE, PATCH", "/calendars/access", "grants on the user's calendars",
     "piece-05 groupware"},
    {"GET", "/calendars/with_access", "calendars shared with the user", "piece-05 groupware"},
    {"GET, POST", "/share_free_time", "the public free-time page settings", "piece-05 groupware"},
    {"POST", "/share_free_time/refresh", "new token for the free-time page", "piece-05 groupware"},
    {"GET, POST, DELETE", "/mailbox_shared_access", "delegation of the user's mailbox",
     "piece-05 groupware"},
    {"GET", "/mailbox_shared_access/groups", "groups offered for delegation", "piece-05 groupware"},
    {"GET, POST", "/calendars/events", "list events, create or change an event",
     "piece-05 groupware"},
    {"GET, DELETE", "/calendars/events/:id", "one event, delete an event", "piece-05 groupware"},
    {"GET", "/calendars/events/resources", "resources available for events", "piece-05 groupware"},
    {"POST", "/calendars/events/find_time", "free-time search", "piece-05 groupware"},
    {"GET", "/calendars/events/:id/approval_status", "approval state of an event",
     "piece-05 groupware"},
    {"POST", "/calendars/events/validate_participants", "check a participant list",
     "piece-05 groupware"},
};

}  // namespace

orvo::Error Meta(Ctx& c) {
  meta m;
  m.Version = config::Cfg.Read([](const config::systemConfig& s) { return s.Version; });
  return tools::ServeData(c, m);
}

std::vector<RouteRow> Table() {
  std::vector<RouteRow> out;
  for (const auto& s : kUser) {
    std::string_view ms = s.methods;
    while (!ms.empty()) {
      size_t comma = ms.find(',');
      std::string_view m = ms.substr(0, comma);
      ms = comma == std::string_view::npos ? std::string_view{} : ms.substr(comma + 1);
      while (!m.empty() && m.front() == ' ') m.remove_prefix(1);
      out.push_back(RouteRow{std::string(m), std::string(s.path), std::string(s.role),
                             s.handler ? router::Handler(s.handler) : router::Handler(),
                             std::string(s.issue)});
    }
  }
  return out;
}

void RegisterApi(router::Group& g) {
  for (auto& row : Table())
    if (row.Handler) g.Add(row.Method, row.Path, std::move(row.Handler));
}

}  // namespace orvo::engines::ui::handlers::user
