// The mailbox layer's folder management over the PostgreSQL mail storage:
// refusals in their order, creation with ancestors, renames with children
// and the selection following them, subscriptions, LIST/LSUB rows and
// STATUS.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/engines/mail/mbox/test_support.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::mbox {
namespace {

namespace trace = common::trace;
using common::Context;
using Items = std::vector<std::string>;

// Gives each test a fresh mailbox over the test storage. Own hides the default folders, so tests
// can compare just the names they made, while Rows turns LIST and LSUB results into text that
// shows attributes, separator and quoting at once.
class MboxFolders : public testing::StorageDomain {
 protected:
  void SetUp() override {
    settings_v2::Init();
    SetUpStorage();
    // A fatal assertion inside SetUpStorage ends that function alone, so SetUp has to stop here by
    // itself.
    if (HasFatalFailure()) return;
    auto opened = NewMBox(ctx, "U@example.org");
    ASSERT_TRUE(opened) << opened.error().Text();
    m = *opened;
    auto defaults = m->Inbox->GetIMAPDefaultFolders(ctx);
    ASSERT_TRUE(defaults);
    // Encoded as the storage lists them; with the plain names Own would fail to leave out a
    // default folder whose name the encoding changes.
    for (const auto& [kind, name] : *defaults) kinds[kind] = common::helpers::ToImap4Utf7(name);
  }
  // The stored name of the default folder of a kind.
  std::string D(const std::string& kind) { return kinds.at(kind); }
  void TearDown() override {
    // m is null when SetUp stopped early. The mailbox is closed first because it works on the
    // storage taken down next.
    if (m) std::ignore = m->Close(ctx);
    TearDownStorage();
  }
  void Append(types::ImapFolder& f, std::vector<std::string> flags) {
    auto rw =
        common::helpers::NewBytesReaderWriter("From: a@example.org\r\nSubject: s\r\n\r\nbody\r\n");
    rw->SetFlags(std::move(flags));
    ASSERT_TRUE(f.AddMsg(ctx, rw, std::chrono::system_clock::now()));
  }
  // AddFolder makes ancestors too, so "A.B.C" alone yields three folders. A set Error counts as
  // true, hence ASSERT_FALSE for success.
  void Make(const Items& names) {
    for (const auto& n : names) ASSERT_FALSE(m->AddFolder(ctx, n)) << n;
  }
  // The user's folders in storage order, without INBOX, which the storage does not list.
  Items Own() {
    auto all = m->Inbox->ListFolders(ctx);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_TRUE(all) << all.error().Text();
    Items out;
    for (const auto& f : *all)
      if (std::none_of(kinds.begin(), kinds.end(), [&](auto& k) { return k.second == f; }))
        out.push_back(f);
    return out;
  }
  // The rows as the LIST and LSUB replies print them.
  Items Rows(const orvo::Result<std::vector<ListRow>>& rows) {
    EXPECT_TRUE(rows) << rows.error().Text();
    Items out;
    for (const auto& r : *rows) {
      std::string attrs;
      for (const auto& a : r.Attrs) attrs += (attrs.empty() ? "" : " ") + a;
      // For example (\HasChildren) "." Work. The quotes around the separator and around a name
      // that needs them are already in the row.
      out.push_back("(" + attrs + ") " + r.Delim.at(0) + " " + r.Name.at(0));
    }
    return out;
  }

  std::shared_ptr<MBox> m;
  // Filled from kind to stored name in SetUp; D throws for a kind that is not in it.
  std::map<std::string, std::string> kinds;
};

TEST_F(MboxFolders, RefusalsComeInTheirOrder) {
  // "A.B.C" with a separate "B" sets up the removal of a name that also stands inside another
  // path, and "Full" gets a message so that its removal is refused.
  Make({"A.B.C", "B", "Full"});
  auto full = m->Inbox->GetFolder(ctx, "Full");
  ASSERT_TRUE(full);
  Append(**full, {});
  ASSERT_FALSE((*full)->Close(ctx));

  struct Case {
    std::string what;
    orvo::Error got;
    orvo::Error want;
  };
  // The calls run in this order while the array is being built, all on the same mailbox. Each has
  // to be refused, or the cases after it would start from other folders than they expect.
  const Case cases[] = {
      {"create with ^", m->AddFolder(ctx, "x^y"), ErrInvalidMailboxName},
      // A line break in a name would end a LIST or STATUS line early.
      {"create with CR LF", m->AddFolder(ctx, "x\r\n* BYE"), ErrInvalidMailboxName},
      {"create with a control byte", m->AddFolder(ctx, std::string("x\0y", 3)),
       ErrInvalidMailboxName},
      {"rename to a line break", m->RenameFolder(ctx, "Full", "a\nb"), ErrInvalidMailboxName},
      {"create INBOX", m->AddFolder(ctx, ".inbox."), ErrImapMailboxNameExists},
      {"create existing", m->AddFolder(ctx, "A.B"), ErrImapMailboxNameExists},
      {"delete INBOX", m->RemoveFolder(ctx, "INBOX"), ErrImapMailboxSystemFolder},
      {"delete Trash", m->RemoveFolder(ctx, D("Trash")), ErrImapMailboxSystemFolder},
      {"delete missing", m->RemoveFolder(ctx, "Nope"), ErrImapMailboxNameDoesNotExists},
      {"delete parent", m->RemoveFolder(ctx, "A"), ErrImapMailboxHasSubfolder},
      {"delete a name inside a path", m->RemoveFolder(ctx, "B"), ErrImapMailboxHasSubfolder},
      {"delete with messages", m->RemoveFolder(ctx, "Full"), ErrImapMailboxNotEmpty},
      {"rename bad new name", m->RenameFolder(ctx, "Full", "a^"), ErrInvalidMailboxName},
      {"rename system", m->RenameFolder(ctx, D("Sent"), "Out"), ErrImapMailboxSystemFolder},
      {"rename missing", m->RenameFolder(ctx, "Nope", "X"), ErrImapMailboxNameDoesNotExists},
      {"rename to itself", m->RenameFolder(ctx, "Full", "Full"), ErrImapMailboxNameExists},
      {"rename to INBOX", m->RenameFolder(ctx, "Full", "inbox"), ErrImapMailboxNameExists},
      {"rename to existing", m->RenameFolder(ctx, "Full", "A.B"), ErrImapMailboxNameExists},
      {"subscribe missing", m->SubscribeFolder(ctx, "Nope"), ErrImapMailboxNameDoesNotExists},
      {"subscribe subscribed", m->SubscribeFolder(ctx, "INBOX"), ErrImapMailboxAlreadySubscribed},
      {"unsubscribe INBOX", m->UnsubscribeFolder(ctx, "INBOX"), ErrImapMailboxSystemFolder},
      {"unsubscribe Trash", m->UnsubscribeFolder(ctx, D("Trash")), ErrImapMailboxSystemFolder},
      {"unsubscribe missing", m->UnsubscribeFolder(ctx, "Nope"), ErrImapMailboxNameDoesNotExists},
      {"unsubscribe not subscribed", m->UnsubscribeFolder(ctx, "Full"),
       ErrImapMailboxNotSubscribed},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(trace::Is(c.got, c.want)) << c.what << ": " << c.got.Text();
  // A bad name is refused in the same way whether the folder is to be selected or asked for its
  // status.
  for (auto r : {m->SelectFolder(ctx, "a^", false), m->FolderStatus(ctx, "^", {"MESSAGES"})})
    EXPECT_TRUE(!r && trace::Is(r.error(), ErrInvalidMailboxName));
  auto missing = m->FolderStatus(ctx, "Nope", {"MESSAGES"});
  EXPECT_TRUE(!missing && trace::Is(missing.error(), ErrImapMailboxNameDoesNotExists));
  EXPECT_EQ(Own(), (Items{"A", "A.B", "A.B.C", "B", "Full"}));  // nothing changed
}

TEST_F(MboxFolders, CreateMakesAncestorsAndDeleteEmptiesTheSelection) {
  Make({"A"});
  // "A" exists already and must not stop the creation; "A.B" is made on the way.
  ASSERT_FALSE(m->AddFolder(ctx, "A.B.C"));
  EXPECT_EQ(Own(), (Items{"A", "A.B", "A.B.C"}));
  ASSERT_TRUE(m->SelectFolder(ctx, "A.B.C", false));
  ASSERT_FALSE(m->RemoveFolder(ctx, "A.B.C"));
  // Removing the selected folder leaves nothing selected, not a fall back to INBOX.
  EXPECT_EQ(m->Selected, nullptr);
  // Refused while "A.B.C" existed; with its child gone the folder can go.
  ASSERT_FALSE(m->RemoveFolder(ctx, "A.B"));
  EXPECT_EQ(Own(), (Items{"A"}));
}

TEST_F(MboxFolders, RenameMovesChildrenAndTheSelectionFollows) {
  Make({"A.B", "Other"});
  // Kept for its UIDVALIDITY, compared after the rename.
  auto uv = m->SelectFolder(ctx, "A.B", false);
  ASSERT_TRUE(uv);
  Append(*m->Selected, {});
  ASSERT_FALSE(m->SubscribeFolder(ctx, "A.B"));
  // The selected folder is a child of the renamed one, so this takes the path through the loop
  // over children: "A.B" becomes "X.Y.B".
  ASSERT_FALSE(m->RenameFolder(ctx, "A", "X.Y"));
  // "X" was never asked for: it is made as the ancestor of "X.Y".
  EXPECT_EQ(Own(), (Items{"Other", "X", "X.Y", "X.Y.B"}));
  ASSERT_NE(m->Selected, nullptr);
  EXPECT_EQ(m->Selected->GetName(), "X.Y.B");
  auto info = m->SelectedNoop(ctx);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Exists, 1u);
  EXPECT_EQ(info->Uidvalidity, uv->Uidvalidity);  // the same folder row
  // The subscription made as "A.B" shows up under the new name.
  EXPECT_EQ(Rows(m->ListSubscribedFolders(ctx, "", "X*")), (Items{"() \".\" X.Y.B"}));

  // Now the selection is closed and opened again outside the loop over children. "Other" exists
  // already, which the creation of ancestors has to accept.
  ASSERT_FALSE(m->RenameFolder(ctx, "X.Y.B", "Other.B"));  // the selected folder itself
  EXPECT_EQ(m->Selected->GetName(), "Other.B");
}

TEST_F(MboxFolders, ListAndLsubMatchWildcardsLiterally) {
  // "Work2" shares its beginning with "Work" without being a child, "Proj (old)" needs quotes in a
  // row, and "a.b" would match "a?b" if "?" were a wildcard.
  Make({"Work.Sub.Deep", "Work2", "Proj (old)", "a.b"});
  ASSERT_FALSE(m->SubscribeFolder(ctx, "Work.Sub"));
  struct Case {
    std::string base, filter;
    Items want;
  };
  // The rows are compared in order: INBOX first, then as the storage lists the folders.
  const Case cases[] = {
      {"",
       "*",
       {"(\\HasNoChildren) \".\" INBOX", "(\\HasNoChildren \\Sent) \".\" " + D("Sent"),
        "(\\HasNoChildren \\Archive) \".\" " + D("Archive"),
        "(\\HasNoChildren \\Trash) \".\" " + D("Trash"),
        "(\\HasNoChildren \\Junk) \".\" " + D("Junk"),
        "(\\HasNoChildren \\Drafts) \".\" " + D("Drafts"), "(\\HasNoChildren) \".\" \"Proj (old)\"",
        "(\\HasChildren) \".\" Work", "(\\HasChildren) \".\" Work.Sub",
        "(\\HasNoChildren) \".\" Work.Sub.Deep", "(\\HasNoChildren) \".\" Work2",
        "(\\HasChildren) \".\" a", "(\\HasNoChildren) \".\" a.b"}},
      {"", "W%", {"(\\HasChildren) \".\" Work", "(\\HasNoChildren) \".\" Work2"}},
      {"", "Work.%", {"(\\HasChildren) \".\" Work.Sub"}},
      {"",
       "\"Work.*\"",
       {"(\\HasChildren) \".\" Work.Sub", "(\\HasNoChildren) \".\" Work.Sub.Deep"}},
      // A pattern that matches nothing has no row; the empty pattern
      // asks for the separator.
      {"Work.", "%", {}},
      {"Work", "*2", {"(\\HasNoChildren) \".\" Work2"}},
      {"", "a?b", {}},
      {"", "a.b", {"(\\HasNoChildren) \".\" a.b"}},
      {"", "Proj (*", {"(\\HasNoChildren) \".\" \"Proj (old)\""}},
      {"", "[", {}},
      {"", "", {"(\\Noselect) \".\" \"\""}},
      {"", "inbox", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Rows(m->ListFolders(ctx, c.base, c.filter)), c.want) << c.base << " " << c.filter;
  // The default folders are there without a subscription made by the test. "Work" is absent,
  // because an unsubscribed parent is shown for a "%" pattern, not for "*".
  EXPECT_EQ(
      Rows(m->ListSubscribedFolders(ctx, "", "*")),
      (Items{"() \".\" INBOX", "(\\Sent) \".\" " + D("Sent"), "(\\Archive) \".\" " + D("Archive"),
             "(\\Trash) \".\" " + D("Trash"), "(\\Junk) \".\" " + D("Junk"),
             "(\\Drafts) \".\" " + D("Drafts"), "() \".\" Work.Sub"}));
  EXPECT_EQ(Rows(m->ListSubscribedFolders(ctx, "", "Nothing*")), Items{});
}

TEST_F(MboxFolders, StatusCountsUnseenWhileSelectGivesTheFirstUnseen) {
  Make({"W"});
  auto w = m->Inbox->GetFolder(ctx, "W");
  ASSERT_TRUE(w);
  // The first message is seen, the second and third are not; a \Deleted message still counts in
  // MESSAGES and UNSEEN.
  Append(**w, {"\\Seen"});
  Append(**w, {});
  Append(**w, {"\\Deleted"});
  ASSERT_FALSE((*w)->Close(ctx));
  auto st = m->FolderStatus(ctx, "W", {"UNSEEN", "MESSAGES", "UIDNEXT", "DELETED", "SIZE"});
  ASSERT_TRUE(st) << st.error().Text();
  // Messages 2 and 3. The 2 expected from ExamineFolder below is another figure: the position of
  // message 2.
  EXPECT_EQ(st->Unseen, 2u);
  EXPECT_EQ(st->Exists, 3u);
  // Three messages were added to a new folder, so the next UID is 4.
  EXPECT_EQ(st->Uidnext, 4u);
  EXPECT_GT(st->Size, 0u);
  auto sel = m->ExamineFolder(ctx, "w");  // not INBOX: names are exact
  EXPECT_FALSE(sel);
  sel = m->ExamineFolder(ctx, "W");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->Unseen, 2u);  // sequence number of the first unseen
  EXPECT_TRUE(m->Selected->IsReadOnly());
  ASSERT_TRUE(m->SelectFolder(ctx, "W", false));
  // Selecting the same folder again lifts the read-only state that ExamineFolder had set.
  EXPECT_FALSE(m->Selected->IsReadOnly());
}

}  // namespace
}  // namespace orvo::engines::mail::mbox
