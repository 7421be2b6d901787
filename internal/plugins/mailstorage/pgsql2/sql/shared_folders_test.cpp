/*
 * Runs the shared folder functions against a real database and checks both their results and the
 * rows they leave behind. The fixture registers a second domain with the connection details of the
 * first, which lets the tests see how two domains share one folder table. The cases follow a
 * folder from its first grant to deletion, then cover visibility, name clashes between domains and
 * the administrator's list. An Error converts to true when it is set, so ASSERT_FALSE on a call
 * means that it succeeded.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/shared_folders.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/common/helpers/helpers.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {
namespace {

namespace trace = common::trace;
using Names = std::vector<std::string>;

class SharedFolders : public testing::StoreTest {
 protected:
  static constexpr const char* kOther = "other.org";
  void SetUp() override {
    // The base set-up has to run first, since the lines below read the storage entry of kDomain
    // from the settings.
    StoreTest::SetUp();
    // A second domain on the same main database.
    auto mine = settings::GetParams(kDomain);
    ASSERT_TRUE(mine);
    auto entry = settings::EmptyParams("pgStorage");
    entry->Domain = kOther;
    // Host, port and database name are copied so that both domains land in the same tables; with a
    // different database the name clash tests would find nothing to clash with.
    entry->Host = (*mine)->Host;
    entry->Port = (*mine)->Port;
    entry->MboxesDb = (*mine)->MboxesDb;
    entry->User = (*mine)->User;
    entry->Pass = (*mine)->Pass;
    entry->MaxConn = 4;
    entry->StorageNotReady = false;
    settings_v2::S->System.MailStorages.Append(kOther, entry);
  }
  // Counts over all domains unless the condition names one. The condition is pasted into the SQL,
  // so it carries its own quotes.
  std::int64_t Rows(const std::string& where) {
    return One("", "select count(*) from shared_folder_access where " + where);
  }
  std::int64_t FolderRows(const std::string& name) {
    // Queries the folder table itself, which shows whether a folder row outlives its access rows.
    return One("", "select count(*) from sh_fol_folder where name = '" + name + "'");
  }
  // Returns only the names, sorted because the query promises no order.
  Names Acl(const std::string& domain, const std::string& user, const Names& groups) {
    auto acl = GetSharedFoldersACL(ctx, *pools, domain, user, groups);
    EXPECT_TRUE(acl) << acl.error().Text();
    Names out;
    for (const auto& m : *acl) out.push_back(m.Name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SharedFolders, GrantsCreateMissingFoldersAndKeepTheOwner) {
  // F does not exist yet, so this one call writes the owner row, the g1 grant and the folder row.
  ASSERT_FALSE(AdmAddSharedFolderAccess(ctx, *pools, kDomain, "a@example.org", "F", "g1", ""));
  EXPECT_EQ(FolderRows("F"), 1);
  EXPECT_EQ(*AdmGetSharedFolderOwner(ctx, *pools, kDomain, "F"), "a@example.org");
  // Another creator passed for an existing folder changes no owner; a second
  // grant of the same group is one row.
  ASSERT_FALSE(AdmAddSharedFolderAccess(ctx, *pools, kDomain, "b@example.org", "F", "g1", ""));
  ASSERT_FALSE(
      AdmAddSharedFolderAccess(ctx, *pools, kDomain, "b@example.org", "F", "", "c@example.org"));
  EXPECT_EQ(Rows("name = 'F'"), 3);
  EXPECT_EQ(Rows("creator = 'a@example.org'"), 3);
  ASSERT_FALSE(AdmCreateSharedFolder(ctx, *pools, kDomain, "b@example.org", "F"));
  EXPECT_EQ(Rows("name = 'F'"), 3);

  // Asks for the group grants, so the address grant is not part of the Total of 1. Page 0 means no
  // limit.
  auto one = AdmGetSharedFolder(ctx, *pools, kDomain, "F", "", false, true, "", 0, 0);
  ASSERT_TRUE(one && one->Folder);
  EXPECT_EQ(one->Folder->Groups, Names{"g1"});
  EXPECT_EQ(one->Total, 1);
  auto none = AdmGetSharedFolder(ctx, *pools, kDomain, "F", "b@example.org", true, true, "", 0, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Folder);

  // Revoking: a missing folder is nothing to do; all grants leave the owner.
  EXPECT_FALSE(AdmDeleteSharedFolderAccess(ctx, *pools, kDomain, "Nope", "g1", ""));
  ASSERT_FALSE(AdmDeleteSharedFolderAccess(ctx, *pools, kDomain, "F", "g1", ""));
  // Down from three: the owner row and the address grant are left.
  EXPECT_EQ(Rows("name = 'F'"), 2);
  ASSERT_FALSE(AdmDeleteAllSharedFolderAccesses(ctx, *pools, kDomain, "F"));
  // Only the owner row remains, which is enough for the folder to exist.
  EXPECT_EQ(Rows("name = 'F'"), 1);
  EXPECT_TRUE(AdmSharedFolderExists(ctx, *pools, kDomain, "F"));
  // Asking for the owner of a missing folder is an error, whereas revoking a grant on one, as
  // above, is not.
  auto owner = AdmGetSharedFolderOwner(ctx, *pools, kDomain, "Nope");
  ASSERT_FALSE(owner);
  EXPECT_TRUE(trace::Is(owner.error(), common::dbi::pgpool::ErrNoRows));
  ASSERT_FALSE(AdmDeleteSharedFolder(ctx, *pools, kDomain, "F"));
  EXPECT_EQ(FolderRows("F"), 0);
  EXPECT_FALSE(AdmSharedFolderExists(ctx, *pools, kDomain, "F"));
}

// F gets an owner row and three grants, G an owner row alone, so G is visible to its creator and
// to nobody else.
TEST_F(SharedFolders, WhoSeesAFolder) {
  ASSERT_FALSE(AdmAddSharedFolderAccess(ctx, *pools, kDomain, "own@example.org", "F", "Sales", ""));
  ASSERT_FALSE(AdmAddSharedFolderAccess(ctx, *pools, kDomain, "own@example.org", "F", "Dev", ""));
  ASSERT_FALSE(
      AdmAddSharedFolderAccess(ctx, *pools, kDomain, "own@example.org", "F", "", "u@example.org"));
  ASSERT_FALSE(AdmCreateSharedFolder(ctx, *pools, kDomain, "own@example.org", "G"));
  // No group is passed: the creator sees both folders through the creator column.
  EXPECT_EQ(Acl(kDomain, "own@example.org", {}), (Names{"F", "G"}));
  EXPECT_EQ(Acl(kDomain, "u@example.org", {}), Names{"F"});
  EXPECT_EQ(Acl(kDomain, "x@example.org", {"sales"}), Names{});  // case matters
  EXPECT_EQ(Acl(kDomain, "x@example.org", {"Sales"}), Names{"F"});
  // Three rows match here, one for the address and one for each group, and must come back as a
  // single record. The owner row does not match this user, yet Creator is filled because grants
  // carry it too.
  auto acl = GetSharedFoldersACL(ctx, *pools, kDomain, "u@example.org", {"Sales", "Dev"});
  ASSERT_TRUE(acl);
  ASSERT_EQ(acl->size(), 1u);
  EXPECT_EQ((*acl)[0].Creator, "own@example.org");
  EXPECT_EQ((*acl)[0].Emails, Names{"u@example.org"});
  auto groups = (*acl)[0].Groups;
  // Grants arrive in no fixed order, so they are sorted before comparing.
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (Names{"Dev", "Sales"}));
  EXPECT_TRUE(*HasSharedFolderAccess(ctx, *pools, kDomain, "x@example.org", "F", {"Dev"}));
  EXPECT_FALSE(*HasSharedFolderAccess(ctx, *pools, kDomain, "x@example.org", "G", {"Dev"}));
  // The grants of one domain give nothing in another.
  EXPECT_EQ(Acl(kOther, "own@example.org", {"Sales"}), Names{});
}

TEST_F(SharedFolders, DomainsOnOneDatabaseKeepTheirFoldersApart) {
  ASSERT_FALSE(AdmCreateSharedFolder(ctx, *pools, kDomain, "a@example.org", "X"));
  // The cross-domain setting is off at this point, so the row of the first domain blocks the name.
  auto taken = AdmCreateSharedFolder(ctx, *pools, kOther, "b@other.org", "X");
  EXPECT_TRUE(trace::Is(taken, ErrSharedFolderOtherDomain)) << taken.Text();
  // other.org has no row for X, so the grant takes the creation path and meets the same refusal.
  auto grant = AdmAddSharedFolderAccess(ctx, *pools, kOther, "b@other.org", "X", "g", "");
  EXPECT_TRUE(trace::Is(grant, ErrSharedFolderOtherDomain)) << grant.Text();
  // Neither refused call may leave an owner row or a grant behind.
  EXPECT_EQ(Rows("domain = 'other.org'"), 0);
  // Deleting the name in a domain that does not have it removes nothing.
  ASSERT_FALSE(AdmDeleteSharedFolder(ctx, *pools, kOther, "X"));
  // The folder row survives because the access row of the first domain still names it.
  EXPECT_EQ(FolderRows("X"), 1);

  // Where sharing across domains is allowed both use the one folder, and it
  // stays until the last domain deletes it.
  settings_v2::S->Auth.AllowCrossDomainSharedAccess.Set(true);
  ASSERT_FALSE(AdmCreateSharedFolder(ctx, *pools, kOther, "b@other.org", "X"));
  // Both domains now have an owner row, but there is still one folder row between them.
  EXPECT_EQ(FolderRows("X"), 1);
  ASSERT_FALSE(AdmDeleteSharedFolder(ctx, *pools, kDomain, "X"));
  // The access row of other.org keeps the folder; the next delete removes that row and then the
  // folder itself.
  EXPECT_EQ(FolderRows("X"), 1);
  ASSERT_FALSE(AdmDeleteSharedFolder(ctx, *pools, kOther, "X"));
  EXPECT_EQ(FolderRows("X"), 0);
}

TEST_F(SharedFolders, AdministrationListWithOwnerStatus) {
  Mailbox("mainarch@example.org");
  ASSERT_FALSE(SetArchived(ctx, *pools, kDomain, tools::GetPrefix("mainarch@example.org"), true));
  Mailbox("mainlive@example.org");
  struct Folder {
    const char* creator;
    std::string name;
  };
  for (const auto& f : {Folder{"admin", "Admins"}, Folder{"gone@example.org", "Gone"},
                        Folder{"mainarch@example.org", "Arch"},
                        Folder{"mainlive@example.org", common::helpers::ToImap4Utf7("Отчёты")},
                        Folder{"mainlive@example.org", "100%_done"}})
    ASSERT_FALSE(AdmCreateSharedFolder(ctx, *pools, kDomain, f.creator, f.name));
  // Must stay out of the list: the total below is 5, not 6.
  ASSERT_FALSE(AdmCreateSharedFolder(ctx, *pools, kOther, "x@other.org", "Elsewhere"));

  auto all = AdmGetSharedFoldersNamesWithOwners(ctx, *pools, kDomain, "", false, "", 0, 0);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->Total, 5);
  // Keyed by the decoded name, so the Cyrillic folder also proves that names are converted back.
  std::map<std::string, std::string> status;
  for (const auto& m : all->Items) status[m.CName] = m.CreatorStatus;
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"Admins", ""},
                                                        {"Gone", "deleted"},
                                                        {"Arch", "archived"},
                                                        {"Отчёты", ""},
                                                        {"100%_done", ""}}));
  struct Case {
    std::string search;
    std::string creator;
    bool userOnly;
    Names names;
  };
  // "%" and "_" are LIKE wildcards, and unescaped each would match all five folders instead of
  // one. "gone@" is found through the creator, since the name Gone has no "@". The last case has
  // no search text and filters by creator alone.
  for (const auto& c : {Case{"Отчёты", "", false, {"Отчёты"}}, Case{"%", "", false, {"100%_done"}},
                        Case{"_", "", false, {"100%_done"}}, Case{"gone@", "", false, {"Gone"}},
                        Case{"", "mainlive@example.org", true, {"100%_done", "Отчёты"}}}) {
    auto page = AdmGetSharedFoldersNamesWithOwners(ctx, *pools, kDomain, c.creator, c.userOnly,
                                                   c.search, 0, 0);
    ASSERT_TRUE(page) << page.error().Text();
    Names names;
    for (const auto& m : page->Items) names.push_back(m.CName);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << c.search;
    // The total must follow the search as well, not just the items.
    EXPECT_EQ(page->Total, static_cast<std::int64_t>(c.names.size())) << c.search;
  }
  // Page 2 of size 2 skips two rows and returns two of the five; the total ignores the paging.
  auto p2 = AdmGetSharedFoldersNamesWithOwners(ctx, *pools, kDomain, "", false, "", 2, 2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->Items.size(), 2u);
  EXPECT_EQ(p2->Total, 5);
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::sql
