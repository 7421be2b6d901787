/*
 * Builds the admin and user route tables directly, with no router running, and checks them row by
 * row. Rows without a handler are grouped by issue and printed; rows with one feed a last check
 * that three required routes are handled.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>

#include "internal/engines/ui/handlers/admin/admin.h"
#include "internal/engines/ui/handlers/user/user.h"

namespace orvo::engines::ui::handlers {
namespace {

// The rows of both tables whose handlers have not landed, by the issue that
// brings them; printed so that the list stays in view until it is empty.
TEST(RouteTables, EveryRowOnceAndTheMissingOnesNamed) {
  auto restart = std::make_shared<std::atomic<bool>>(false);
  struct T {
    std::string group;
    std::vector<admin::RouteRow> rows;
  } tables[] = {{"/backend/admin", admin::Table(restart)}, {"/backend/user", user::Table()}};
  std::map<std::string, std::vector<std::string>> missing;
  for (const auto& t : tables) {
    // A fresh set for each table, because paths are relative to the group: GET /meta in both would
    // not clash.
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& r : t.rows) {
      EXPECT_TRUE(seen.emplace(r.Method, r.Path).second) << r.Method << " " << r.Path;
      // Together with the next check this demands exactly one of the two: a row with neither fails
      // here, a row with both fails there.
      EXPECT_TRUE(r.Handler || !r.Issue.empty()) << r.Method << " " << r.Path;
      EXPECT_TRUE(!r.Handler || r.Issue.empty()) << r.Method << " " << r.Path;
      if (!r.Handler) missing[r.Issue].push_back(r.Method + " " + t.group + r.Path);
    }
  }
  // Adding or removing a row in a table means changing its count here too.
  EXPECT_EQ(tables[0].rows.size(), 147u);
  EXPECT_EQ(tables[1].rows.size(), 53u);
  for (const auto& [issue, routes] : missing) {
    std::string text;
    for (const auto& r : routes) text += "\n  " + r;
    std::cout << "Routes still to come with " << issue << " (" << routes.size() << "):" << text
              << "\n";
  }
  std::set<std::string> handled;
  for (const auto& t : tables)
    for (const auto& r : t.rows)
      if (r.Handler) handled.insert(r.Method + " " + t.group + r.Path);
  for (std::string r :
       {"POST /backend/admin/restart", "GET /backend/admin/server_meta", "GET /backend/user/meta"})
    EXPECT_TRUE(handled.count(r)) << r;
}

}  // namespace
}  // namespace orvo::engines::ui::handlers
