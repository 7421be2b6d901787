/*
 * Pins the password round trip between a stored entry and the form the page shows. Each test
 * blanks the record of Stored with WithoutPasswords, may edit the copy as a user would, and runs
 * SubstitutePasswords to see which passwords return.
 */
#include "internal/engines/ui/handlers/admin/domains/mailstorage/settings/settings.h"

#include <gtest/gtest.h>

namespace orvo::engines::ui::handlers::admin::domains::mailstorage::settings {
namespace {

// The four passwords all differ, so a value filled in from the wrong connection shows up in the
// comparison.
StorageParams Stored() {
  StorageParams p;
  p.Host = "db.test";
  p.Port = 5432;
  p.MboxesDb = "mail";
  p.User = "orvo";
  p.Pass = "main-pw";
  p.MultiStorageConnects = {{"a", "a.test", 5432, "mail_a", "ua", "a-pw", 5, ""},
                            {"b", "b.test", 5432, "mail_b", "ub", "b-pw", 5, ""}};
  p.SmartHost =
      std::make_shared<types::SmartHost>(types::SmartHost{"relay.test", 587, "r", "r-pw"});
  return p;
}

TEST(StoragePasswords, RepliesCarryNoneAndTheStoredEntryKeepsThem) {
  auto stored = Stored();
  auto shown = WithoutPasswords(stored);
  EXPECT_EQ(shown.Pass, "");
  EXPECT_EQ(shown.MultiStorageConnects[0].Pass, "");
  EXPECT_EQ(shown.MultiStorageConnects[1].Pass, "");
  EXPECT_EQ(shown.SmartHost->Pass, "");
  // The stored record must be untouched; the SmartHost is the telling case, since a plain copy of
  // the record would share it by pointer.
  EXPECT_EQ(stored.Pass, "main-pw");
  EXPECT_EQ(stored.SmartHost->Pass, "r-pw");

  // Submitted as shown: every password comes back.
  SubstitutePasswords(shown, stored);
  EXPECT_EQ(shown.Pass, "main-pw");
  EXPECT_EQ(shown.MultiStorageConnects[0].Pass, "a-pw");
  EXPECT_EQ(shown.MultiStorageConnects[1].Pass, "b-pw");
  EXPECT_EQ(shown.SmartHost->Pass, "r-pw");
  EXPECT_EQ(stored.SmartHost->Pass, "r-pw");
}

TEST(StoragePasswords, AnEmptyPasswordTowardsAnotherServerStaysEmpty) {
  auto stored = Stored();
  struct {
    const char* name;
    void (*change)(StorageParams&);
  } cases[] = {
      {"host", [](StorageParams& p) { p.Host = "evil.test"; }},
      {"port", [](StorageParams& p) { p.Port = 6432; }},
      {"database", [](StorageParams& p) { p.MboxesDb = "other"; }},
      {"user", [](StorageParams& p) { p.User = "postgres"; }},
  };
  // Each row changes one field of the main connection, and only the main password may stay empty:
  // connection a is unchanged and gets its own back, so connections are judged separately.
  for (const auto& c : cases) {
    auto sub = WithoutPasswords(stored);
    c.change(sub);
    SubstitutePasswords(sub, stored);
    EXPECT_EQ(sub.Pass, "") << c.name;
    EXPECT_EQ(sub.MultiStorageConnects[0].Pass, "a-pw") << c.name;
  }
  auto sub = WithoutPasswords(stored);
  sub.MultiStorageConnects[0].Host = "evil.test";
  sub.MultiStorageConnects[1].AccessKey = "new";  // no stored database of that key
  sub.SmartHost->Host = "evil.test";
  SubstitutePasswords(sub, stored);
  // The main connection was not edited in this part, so its password returns while the others stay
  // empty.
  EXPECT_EQ(sub.Pass, "main-pw");
  EXPECT_EQ(sub.MultiStorageConnects[0].Pass, "");
  EXPECT_EQ(sub.MultiStorageConnects[1].Pass, "");
  EXPECT_EQ(sub.SmartHost->Pass, "");
  // A password given is used as given.
  sub = WithoutPasswords(stored);
  sub.Pass = "typed";
  SubstitutePasswords(sub, stored);
  EXPECT_EQ(sub.Pass, "typed");
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::admin::domains::mailstorage::settings
