#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/pgsql2/services_fixture.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2 {
namespace {

class Inbox : public StorageServices {
 protected:
  std::int64_t Count(const std::string& sql) {
    std::int64_t n = 0;
    auto err = common::dbi::pgpool::Query(*MainDb()).QueryRow(ctx, common::dbi::gq::Raw(sql), n);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return n;
  }
};

TEST_F(Inbox, OpensTheLowerCaseMailboxAndMakesItOnce) {
  auto inbox = plugin->GetInbox(ctx, "example.org", "Ivan.Petrov");
  ASSERT_TRUE(inbox) << inbox.error().Text();
  EXPECT_EQ((*inbox)->GetName(), "INBOX");
  EXPECT_EQ(Count("select count(*) from mailboxes where email = 'ivan.petrov@example.org'"), 1);
  const std::string folders =
      "select count(*) from \"" + tools::GetPrefix("ivan.petrov@example.org") + "_folder\"";
  EXPECT_EQ(Count(folders), 7);
  // Within the hour a second open only opens INBOX: it makes nothing, not
  // even what went missing meanwhile.
  Exec("delete from \"" + tools::GetPrefix("ivan.petrov@example.org") +
       "_folder\" where name <> 'INBOX'");
  ASSERT_TRUE(plugin->GetInbox(ctx, "example.org", "ivan.petrov"));
  EXPECT_EQ(Count(folders), 1);
  EXPECT_EQ(Count("select count(*) from mailboxes"), 1);
}

TEST_F(Inbox, UnknownDomainFails) { EXPECT_FALSE(plugin->GetInbox(ctx, "nowhere.org", "a")); }

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2
