/*
 * Checks the folder tree at two levels. The free tree functions run on hand-made lists, and Show
 * flattens the result so that one string covers names, keys, types, counts and nesting. The Tree
 * tests add folders and messages through the fixture's pool, then read the tree through a Client
 * and its Mailbox, or put the webmail's reads to the inbox object directly.
 */
#include "internal/plugins/mailstorage/pgsql2/client/client.h"

#include <gtest/gtest.h>

#include "internal/common/helpers/helpers.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/test_support.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"

namespace orvo::plugins::mailstorage::pgsql2::client {
namespace {

namespace trace = common::trace;
using boxes::testing::FolderTest;

zarn::MailboxFolder F(std::string key, std::string type = "", std::uint64_t unseen = 0) {
  zarn::MailboxFolder f;
  f.Key = std::move(key);
  f.Type = std::move(type);
  f.Unseen = unseen;
  return f;
}

// "name(key,type,unseen)[children]" of a tree, depth first.
std::string Show(const std::vector<zarn::MailboxFolder>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += " ";
    out += n.Name + "(" + n.Key + "," + n.Type + "," + std::to_string(n.Unseen) + ")";
    if (n.Children) out += "[" + Show(*n.Children) + "]";
  }
  return out;
}

TEST(FolderTree, NestsByTheSeparatorAndMakesMissingParents) {
  // b.y comes before b.x, and neither b nor Hidden is given, so the result has to come from
  // sorting and from made-up parents. Their unseen count stays 0 and does not sum the 2 or 5 of
  // the child.
  auto tree = constructChildrenTree({F("b.y"), F("a"), F("b.x", "", 2), F("&BB4EMQRJBDgENQ-.z"),
                                     F("a.c"), F("Hidden.child", "", 5)},
                                    ".");
  sortChildFoldersRecursive(tree);
  EXPECT_EQ(Show(tree),
            "Hidden(Hidden,,0)[child(Hidden.child,,5)] a(a,,0)[c(a.c,,0)] "
            "b(b,,0)[x(b.x,,2) y(b.y,,0)] Общие(&BB4EMQRJBDgENQ-,,0)[z(&BB4EMQRJBDgENQ-.z,,0)]");
  // A leaf has no list of children at all.
  auto json = *common::jsoncodec::Marshal(tree[1]);
  EXPECT_NE(json.find("\"children\":[{\"name\":\"c\",\"key\":\"a.c\",\"type\":\"\","
                      "\"children\":null,\"unseen\":0}]"),
            std::string::npos)
      << json;
  // The separator is an argument: with a slash the one key x/y/z yields two made-up ancestors,
  // keyed x and x/y, above the real leaf.
  auto slash = constructChildrenTree({F("x/y/z")}, "/");
  EXPECT_EQ(Show(slash), "x(x,,0)[y(x/y,,0)[z(x/y/z,,0)]]");
}

class Tree : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    // The tests name nested folders with dots, such as Work.2024, and expect the inbox under the
    // title set here.
    settings_v2::S->IMAP.PathSep.Set(".");
    settings_v2::S->Web.InboxCn.Set("Входящие");
  }
  std::vector<zarn::MailboxFolder> Folders(const std::string& user) {
    // The fixture keeps ownership of the pool, so the shared pointer gets a deleter that does
    // nothing; the default one would delete the pool a second time. Both settings callbacks are
    // empty, and calling an empty std::function throws, so this client is for folder reads only.
    Client c(std::shared_ptr<pool::Pool>(pools.get(), [](pool::Pool*) {}), {}, {});
    auto box = c.GetMailbox(ctx, kDomain, user);
    EXPECT_TRUE(box) << box.error().Text();
    // EXPECT_TRUE lets the function go on, so this return keeps a failed result from being
    // dereferenced below.
    if (!box) return {};
    auto tree = (*box)->GetFolders(ctx);
    EXPECT_TRUE(tree) << tree.error().Text();
    return tree.value_or(std::vector<zarn::MailboxFolder>{});
  }
};

TEST_F(Tree, SystemFoldersFirstThenByName) {
  const std::string user = "main.tree@example.org";
  auto p = Mailbox(user);
  for (const char* f : {"Zeta", " space", "0zero", "3three", "Work", "Work.2024"})
    ASSERT_FALSE(sql::AddFolder(ctx, *pools, kDomain, p, f, false));
  ASSERT_FALSE(sql::AddFolder(ctx, *pools, kDomain, p, "Hidden", true));
  ASSERT_FALSE(sql::AddFolder(ctx, *pools, kDomain, p, "Hidden.Kid", false));
  auto tree = Folders(user);
  // Eight folders are added, but Work.2024 and Hidden.Kid nest, which leaves six plain top nodes;
  // six typed ones make twelve.
  ASSERT_EQ(tree.size(), 12u) << Show(tree);
  std::vector<std::string> top;
  for (const auto& n : tree) top.push_back(n.Name + "/" + n.Type);
  auto dirs = *settings::GetDefDirs(kDomain);
  // The typed folders do not form one unbroken block: " space" and 0zero stand ahead of INBOX, and
  // 3three falls between Sent and Archive.
  EXPECT_EQ(top,
            (std::vector<std::string>{" space/", "0zero/", "Входящие/INBOX",
                                      dirs["Drafts"] + "/Drafts", dirs["Sent"] + "/Sent", "3three/",
                                      dirs["Archive"] + "/Archive", dirs["Junk"] + "/Junk",
                                      dirs["Trash"] + "/Trash", "Hidden/", "Work/", "Zeta/"}));
  // The hidden parent is a made-up node holding its visible child.
  const auto& hidden = tree[9];
  EXPECT_EQ(hidden.Key, "Hidden");
  EXPECT_EQ(hidden.Unseen, 0u);
  ASSERT_TRUE(hidden.Children);
  EXPECT_EQ((*hidden.Children)[0].Key, "Hidden.Kid");
  // Recovery is off by default: the recovery folder is not in the tree.
  for (const auto& n : tree) EXPECT_NE(n.Type, "Recovery");
  ASSERT_TRUE(tree[10].Children);
  EXPECT_EQ((*tree[10].Children)[0].Name, "2024");

  Client c(std::shared_ptr<pool::Pool>(pools.get(), [](pool::Pool*) {}), {}, {});
  auto none = c.GetMailbox(ctx, kDomain, "MAIN.tree@example.org");
  ASSERT_FALSE(none);
  EXPECT_EQ(trace::UnTrace(none.error()).Text(), "invalid mailbox: MAIN.tree@example.org");
}

TEST_F(Tree, TheFolderObjectAnswersTheWebmailReads) {
  const std::string user = "main.obj@example.org";
  auto inbox = Inbox(user);
  ASSERT_TRUE(inbox);
  Append(*inbox, Message("<a@x>", "first"), {"\\Seen"});
  Append(*inbox, Message("<b@x>", "second"));
  // The first message was appended as seen, so the unread filter leaves the second, and count
  // follows the filter too.
  auto page = inbox->ZarnGetMails(ctx, "unread", "", {.Field = "subject", .Order = "asc"},
                                  {.Offset = 0, .Count = 10});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->mails.size(), 1u);
  EXPECT_EQ(page->count, 1u);
  EXPECT_EQ(page->mails[0]->Subject, "second");
  auto m = inbox->ZarnGetMail(ctx, page->mails[0]->ID);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->Body.Plain.Content, "body\r\n");
  auto none = inbox->ZarnFindMessagesUIds(ctx, {}, "current");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto all = inbox->ZarnFindMessagesUIds(ctx, {}, "all");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::client
