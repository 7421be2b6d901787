/*
 * Runs FETCH on a one-message folder and compares the answers as text, which Fetch builds from the
 * iterator's values, one line for each. The order of the steps matters: the read-only fetch must
 * precede the writable one, which sets \Seen for good, and the registry is emptied last because
 * the folder refuses commands from then on.
 */
#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {
namespace {

namespace trace = common::trace;
using Fetching = testing::FolderTest;

// The answers of FETCH set items on the folder, or the error.
std::string Fetch(const common::Context& ctx, types::ImapFolder& f, const std::string& set,
                  const std::string& items) {
  auto it = f.GetFetchIter(ctx, set, items, false);
  if (!it) return "error: " + trace::UnTrace(it.error()).Text();
  std::string out;
  (*it)([&](std::shared_ptr<types::FetchIterValue> v, orvo::Error e) {
    // The value is read only when there is no error, and returning false on an error ends the
    // walk.
    out += e ? "error: " + e.Text() : std::to_string(v->Num) + " " + v->Res + "\n";
    return !e;
  });
  return out;
}

TEST_F(Fetching, TheFolderFetchesAndAFolderOpenedReadOnlyMarksNothing) {
  auto inbox = Inbox("main.fetch@example.org");
  ASSERT_TRUE(inbox);
  auto box = Open(*inbox, "Box");
  ASSERT_TRUE(box);
  Append(*box, Message("<f@example.org>"));
  auto endsWith = [](const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  };

  ASSERT_FALSE(box->SetReadOnly(ctx, true));
  auto read = Fetch(ctx, *box, "1", "(BODY[])");
  EXPECT_EQ(read.rfind("1 BODY[] {", 0), 0u) << read;
  EXPECT_TRUE(endsWith(read, "\r\nbody\r\n\n")) << read;
  EXPECT_EQ(Fetch(ctx, *box, "1", "(FLAGS)"), "1 FLAGS ()\n");

  ASSERT_FALSE(box->SetReadOnly(ctx, false));
  auto marked = Fetch(ctx, *box, "1", "(BODY[])");
  // The last character of read is the newline that Fetch adds. Cutting it leaves the bare answer,
  // to which the writable fetch appends the changed flags.
  EXPECT_EQ(marked, read.substr(0, read.size() - 1) + " FLAGS (\\Seen)\n");
  auto unseen = box->GetUnseenCount(ctx);
  ASSERT_TRUE(unseen);
  EXPECT_EQ(*unseen, 0u);
  // Nothing of INBOX.
  EXPECT_EQ(Fetch(ctx, *inbox, "1:*", "(UID)"), "");

  Exec("", "delete from mailboxes");
  // The folder object is still held here, so the refusal comes from the check made at fetch time,
  // not from opening.
  EXPECT_EQ(Fetch(ctx, *box, "1", "(FLAGS)"), "error: invalid mailbox");
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
