// Opening a mailbox, and the shared-folder, delegation and folder-fact
// operations of the plugin.
#include <gtest/gtest.h>

#include "internal/common/helpers/helpers.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/services_fixture.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2 {
namespace {

namespace trace = common::trace;
using Names = std::vector<std::string>;

// Runs the plugin against the fixture's services and looks at the tables directly, so the tests
// check what was stored as well as what was returned.
class Facets : public StorageServices {
 protected:
  // A failed query is reported with its SQL but does not stop the test; the count then normally
  // stays at 0.
  std::int64_t Count(const std::string& sql) {
    std::int64_t n = 0;
    auto err = common::dbi::pgpool::Query(*MainDb()).QueryRow(ctx, common::dbi::gq::Raw(sql), n);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return n;
  }
  // Strips the trace first, so that a message can be compared whole.
  static std::string Text(const orvo::Error& err) { return trace::UnTrace(err).Text(); }
};

TEST_F(Facets, OpensTheLowerCaseMailboxAndMakesItOnce) {
  // The name comes without a domain and with capitals; the row is expected under the full
  // lower-case address.
  auto inbox = plugin->GetInbox(ctx, "example.org", "Ivan.Petrov");
  ASSERT_TRUE(inbox) << inbox.error().Text();
  EXPECT_EQ((*inbox)->GetName(), "INBOX");
  EXPECT_EQ(Count("select count(*) from mailboxes where email = 'ivan.petrov@example.org'"), 1);
  const std::string folders =
      "select count(*) from \"" + tools::GetPrefix("ivan.petrov@example.org") + "_folder\"";
  // Seven is the number of system folders, as the folder-facts test below also expects.
  EXPECT_EQ(Count(folders), 7);
  // Within the hour a second open only opens INBOX: it makes nothing, not
  // even what went missing meanwhile.
  Exec("delete from \"" + tools::GetPrefix("ivan.petrov@example.org") +
       "_folder\" where name <> 'INBOX'");
  ASSERT_TRUE(plugin->GetInbox(ctx, "example.org", "ivan.petrov"));
  // INBOX alone is left: had the second open created folders again, the count would be back at 7.
  EXPECT_EQ(Count(folders), 1);
  EXPECT_EQ(Count("select count(*) from mailboxes"), 1);
}

TEST_F(Facets, UnknownDomainFails) { EXPECT_FALSE(plugin->GetInbox(ctx, "nowhere.org", "a")); }

// The steps build on each other: the rejected calls must leave the access table empty before the
// first grant is made.
TEST_F(Facets, SharedFolderArgumentsAndMessages) {
  const std::string d = "example.org";
  EXPECT_EQ(Text(plugin->CreateSharedFolder(ctx, d, "", "F")),
            "invalid arguments. creator: (), name: (F)");
  EXPECT_EQ(Text(plugin->DeleteSharedFolder(ctx, d, "")), "empty folder name");
  EXPECT_EQ(Text(plugin->DeleteSharedFolderAllAccesses(ctx, d, "")), "empty folder name");
  EXPECT_EQ(Text(plugin->AddSharedFolderAccess(ctx, d, "F", "a@example.org", "", "")),
            "invalid arguments. name: (F), group: (), email: ()");
  EXPECT_EQ(Count("select count(*) from shared_folder_access"), 0);

  // Folder F was never created explicitly. Granting access to it makes the folder, with the
  // address passed here as its owner.
  ASSERT_FALSE(plugin->AddSharedFolderAccess(ctx, d, "F", "a@example.org", "", "Sales"));
  EXPECT_TRUE(plugin->SharedFolderExists(ctx, d, "F"));
  EXPECT_EQ(*plugin->GetSharedFolderOwner(ctx, d, "F"), "a@example.org");
  auto page = plugin->GetSharedFolder(ctx, d, "a@example.org", "F", true, true, {});
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Folder->Groups, Names{"Sales"});
  auto missing = plugin->GetSharedFolder(ctx, d, "b@example.org", "F", true, true, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(Text(missing.error()),
            "no access to folder: (F) for user: (b@example.org) in domain: (example.org)");
  // With the first flag false an empty user is accepted, so the call gets as far as finding that G
  // does not exist. The next call sets the flag and is refused for its empty user, although F
  // exists.
  missing = plugin->GetSharedFolder(ctx, d, "", "G", false, true, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(Text(missing.error()), "folder: (G) does not exist in domain: (example.org)");
  missing = plugin->GetSharedFolder(ctx, d, "", "F", true, true, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(Text(missing.error()), "invalid arguments. name: (F), creator: ()");
  ASSERT_FALSE(plugin->DeleteSharedFolderAccess(ctx, d, "F", "", "Sales"));
  // Taking away the group's access leaves one access row behind.
  EXPECT_EQ(Count("select count(*) from shared_folder_access"), 1);

  // The list in the byte order of the decoded names.
  for (const char* n : {"beta", "Beta", "Альфа", "alpha"})
    ASSERT_FALSE(
        plugin->CreateSharedFolder(ctx, d, "a@example.org", common::helpers::ToImap4Utf7(n)));
  auto list = plugin->GetSharedFolderNamesAndOwners(ctx, d, "", false, {});
  ASSERT_TRUE(list);
  Names names;
  for (const auto& m : list->Items) names.push_back(m.CName);
  // By first byte: B is 0x42, F 0x46, a 0x61, b 0x62 and the Cyrillic letter 0xD0. Sorted by its
  // stored UTF-7 form, which begins with an ampersand (0x26), the Cyrillic name would come first
  // instead. Beta and beta are separate folders.
  EXPECT_EQ(names, (Names{"Beta", "F", "alpha", "beta", "Альфа"}));
  EXPECT_EQ(*plugin->GetSharedFolderRoot(ctx, d), "Общие папки");
  EXPECT_TRUE(plugin->HaveSharedFolders());
}

TEST_F(Facets, FolderFactsAndDelegationOfTheRegisteredMailbox) {
  const std::string d = "example.org";
  // Opening the inbox is what registers the mailbox; the calls below rely on it.
  ASSERT_TRUE(plugin->GetInbox(ctx, d, "ann"));
  auto sys = plugin->GetSystemFolders(d);
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->size(), 7u);
  EXPECT_EQ(sys->front(), "INBOX");
  EXPECT_EQ(*plugin->GetQuotaThreshold(ctx, d), 90);
  (*settings::GetParams(d))->QuotaNotifyThreshold = 75;
  // The threshold follows the domain's parameters at once: the changed value is seen without
  // reopening anything.
  EXPECT_EQ(*plugin->GetQuotaThreshold(ctx, d), 75);
  EXPECT_EQ(*plugin->GetRecoveryName(ctx, d), "__RECOVERY__");
  // Recovery is off for the domain, yet the mailbox still has the folder, as its hide switch can
  // be read and set below.
  EXPECT_FALSE(*plugin->IsRecoveryEnabled(ctx, d));

  // Addresses with capitals or blanks act on the registered mailbox.
  EXPECT_TRUE(*plugin->GetRecoveryHide(ctx, d, " Ann@Example.org "));
  // Set under one spelling and read back under another, which proves that both reach the same row.
  ASSERT_FALSE(plugin->SetRecoveryHide(ctx, d, "ANN@example.org", false));
  EXPECT_FALSE(*plugin->GetRecoveryHide(ctx, d, "ann@example.org"));
  EXPECT_EQ(*plugin->GetDeletedMsgCount(ctx, d, "Ann", "INBOX"), 0u);
  ASSERT_FALSE(
      plugin->AddMailboxSharedAccess(ctx, d, " ANN@example.org", "bob@example.org", "email"));
  EXPECT_TRUE(*plugin->CheckMailboxSharedAccess(ctx, d, "ann@example.org", {"bob@example.org"}));
  auto list = plugin->MailboxSharedAccessList(ctx, d, "Ann@example.org", "email", {});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Items, Names{"bob@example.org"});
  // The percent sign must not act as a wildcard for everything: bob's delegation is still there
  // afterwards.
  ASSERT_FALSE(plugin->DeleteMailboxSharedAccess(ctx, d, "ann@example.org", "", "email", "%"));
  EXPECT_EQ(plugin->MailboxSharedAccessList(ctx, d, "ann@example.org", "email", {})->Total, 1);

  // A mailbox without a recovery folder: reading its switch fails, setting
  // it changes nothing.
  ASSERT_TRUE(plugin->GetInbox(ctx, d, "carl"));
  Exec("delete from \"" + tools::GetPrefix("carl@example.org") +
       "_folder\" where name = '__RECOVERY__'");
  // A false Result means failure, while the false Error on the next line means success. So the
  // read fails and the write quietly does nothing.
  EXPECT_FALSE(plugin->GetRecoveryHide(ctx, d, "carl@example.org"));
  EXPECT_FALSE(plugin->SetRecoveryHide(ctx, d, "carl@example.org", true));
  // An unknown folder is an error and not a count of zero.
  EXPECT_FALSE(plugin->GetDeletedMsgCount(ctx, d, "carl", "Nope"));
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2
