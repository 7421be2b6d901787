/*
 * Checks that StoredPassword gives out the stored password while host, port, database and user
 * match, and an empty string once one of them differs. Each case copies the stored connection,
 * clears its password and alters at most one field, so a failure names the field responsible.
 */
#include "internal/engines/ui/handlers/admin/settings/settings_db/settings_db.h"

#include <gtest/gtest.h>

namespace orvo::engines::ui::handlers::admin::settings::settings_db {
namespace {

TEST(StoredPassword, OnlyTowardsTheSameServerAndAccount) {
  const dbParams stored{"db.local", 5432, "orvo_settings", "orvo", "secret", 40};
  struct Case {
    std::string what;
    // A lambda without captures converts to this plain function pointer; one with captures would
    // not compile here.
    void (*change)(dbParams&);
    std::string want;
  };
  const Case cases[] = {
      {"the same", [](dbParams&) {}, "secret"},
      {"another connection count", [](dbParams& p) { p.MaxConn = 2; }, "secret"},
      {"another host", [](dbParams& p) { p.Host = "evil.example"; }, ""},
      {"another port", [](dbParams& p) { p.Port = 5433; }, ""},
      {"another database", [](dbParams& p) { p.Db = "other"; }, ""},
      {"another user", [](dbParams& p) { p.User = "postgres"; }, ""},
  };
  for (const auto& c : cases) {
    dbParams submitted = stored;
    submitted.Pass.clear();
    c.change(submitted);
    EXPECT_EQ(StoredPassword(submitted, stored), c.want) << c.what;
  }
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::admin::settings::settings_db
