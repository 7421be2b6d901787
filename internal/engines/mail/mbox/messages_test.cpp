// The mailbox layer's message operations and quota figures over the
// PostgreSQL mail storage: refusals of append and copy in their order,
// dates and flags as stored, the counters of the selected folder, copies
// within the quota, expunge numbers, and the usage summed
// over the mailbox's own folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "internal/common/helpers/helpers.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/engines/mail/mbox/test_support.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::mbox {
namespace {

namespace trace = common::trace;
using Items = std::vector<std::string>;

constexpr const char* kUser = "U@example.org";

// A message of exactly n bytes (n of at least 40).
std::string Sized(std::size_t n, const std::string& subject = "s") {
  std::string m = "From: a@example.org\r\nSubject: " + subject + "\r\n\r\n";
  while (m.size() < n) m += std::string(std::min<std::size_t>(78, n - m.size()), 'x') + "\r\n";
  m.resize(n);
  return m;
}

class MboxMessages : public testing::StorageDomain {
 protected:
  void SetUp() override {
    // INTERNALDATE is written in local time.
    setenv("TZ", "UTC", 1);
    tzset();
    settings_v2::Init();
    settings_v2::S->Srv.MsgSizeLimit.Set(30);
    SetUpStorage({.keptTasks = {"delete_folder", "delete_messages"}});
    if (HasFatalFailure()) return;
    directory->quotaMB["u@example.org"] = 0;
    auto opened = NewMBox(ctx, kUser);
    ASSERT_TRUE(opened) << opened.error().Text();
    m = *opened;
    auto defaults = m->Inbox->GetIMAPDefaultFolders(ctx);
    ASSERT_TRUE(defaults);
    trash = common::helpers::ToImap4Utf7(defaults->at("Trash"));
    ASSERT_FALSE(m->AddFolder(ctx, "A"));
  }
  void TearDown() override {
    if (m) std::ignore = m->Close(ctx);
    TearDownStorage();
  }
  // The error of an append, or its folder information as text.
  std::string Append(const std::string& folder, const std::string& msg,
                     const std::string& flags = "", const std::string& date = "") {
    auto r = m->AppendMessage(ctx, folder, flags, date, msg);
    if (!r) return trace::UnTrace(r.error()).Text();
    if (!*r) return "stored";
    return "EXISTS " + std::to_string((*r)->Exists) + " RECENT " + std::to_string((*r)->Recent);
  }
  std::uint64_t Count(const std::string& folder) {
    auto s = m->FolderStatus(ctx, folder, {"MESSAGES"});
    EXPECT_TRUE(s) << s.error().Text();
    return s ? s->Exists : 0;
  }
  // The FETCH results of the selected folder.
  Items Fetch(const std::string& items) {
    auto it = m->Selected->GetFetchIter(ctx, "1:*", items, false);
    EXPECT_TRUE(it) << it.error().Text();
    Items out;
    if (!it) return out;
    (*it)([&](std::shared_ptr<types::FetchIterValue> v, orvo::Error err) {
      EXPECT_FALSE(err) << err.Text();
      if (v) out.push_back(v->Res);
      return !err;
    });
    return out;
  }
  void Quota(std::int64_t mib) { directory->quotaMB["u@example.org"] = mib; }

  std::shared_ptr<MBox> m;
  std::string trash;
};

TEST(QuotaPercent, WholePercentAgainstTheThreshold) {
  struct Case {
    std::int64_t quota, usage, threshold;
    bool reached;
    std::int64_t percent;
  };
  for (const auto& c : std::vector<Case>{{1000, 899, 90, false, 89},
                                         {1000, 900, 90, true, 90},
                                         {1000, 1500, 90, true, 150},
                                         {1024, 0, 90, false, 0},
                                         {0, 5000, 90, false, 0},
                                         {-1, 5000, 90, false, 0}}) {
    auto got = QuotaPercent(c.quota, c.usage, c.threshold);
    EXPECT_EQ(got.Reached, c.reached) << c.quota << " " << c.usage;
    EXPECT_EQ(got.Percent, c.percent) << c.quota << " " << c.usage;
  }
}

TEST_F(MboxMessages, AppendRefusalsInTheirOrder) {
  settings_v2::S->Srv.MsgSizeLimit.Set(1);
  std::string root =
      common::helpers::ToImap4Utf7(plugins::mailstorage::GetSharedFolderRoot(ctx, "example.org"));
  ASSERT_FALSE(root.empty());
  std::string big = Sized(1048577);
  struct Case {
    std::string folder, msg, date, want;
  };
  for (const auto& c : std::vector<Case>{
           {"a^b", big, "", "invalid name of mailbox"},
           {root, big, "", "shared folder root"},
           {"." + root + ".", big, "", "shared folder root"},
           {"No Such", big, "", "message size limit exceeded"},
           {"No Such", "bad", "bad", "mailbox does not exists"},
           {"A", "x", "7-Feb-1994 21:52:25", "syntax error"},
           {"A", "x", "30-Feb-1994 21:52:25 -0800", "syntax error"},
           {"A", "x", "7-Feb-94 21:52:25 -0800", "syntax error"},
           {"A", "x", "7-Foo-1994 21:52:25 -0800", "syntax error"},
           {"A", "x", "7-Feb-1994 21:5:25 -0800", "syntax error"},
           {"A", "x", "7-Feb-1994 21:52:25 -0800 ", "syntax error"},
           {"A", "x", "7-Feb-1994 24:00:00 -0800", "syntax error"},
       })
    EXPECT_EQ(Append(c.folder, c.msg, "", c.date), c.want) << c.folder << " " << c.date;
  EXPECT_EQ(Count("A"), 0u);
  EXPECT_EQ(Count("INBOX"), 0u);

  // A message of exactly the limit passes; a quota of 0 is no limit.
  EXPECT_EQ(Append("A", Sized(1048576)), "stored");
  // The usage (1024 KiB) equal to the quota refuses.
  Quota(1);
  EXPECT_EQ(Append("A", Sized(100)), "user quota exceeded");
  EXPECT_EQ(Append("INBOX", Sized(100)), "user quota exceeded");
  EXPECT_EQ(Count("A"), 1u);
  // A quota that cannot be read refuses rather than passes.
  directory->unknown.insert("u@example.org");
  EXPECT_EQ(Append("INBOX", Sized(100)), "no user with this email");
  EXPECT_EQ(Count("INBOX"), 0u);
}

TEST_F(MboxMessages, AppendStoresDateAndFlagsAndReportsTheSelectedFolder) {
  ASSERT_TRUE(m->SelectFolder(ctx, "A", false));
  // Into the selected folder (named in another form): its fresh counters.
  EXPECT_EQ(Append("A.", Sized(60), "\\Seen  \\Flagged", "7-Feb-1994 21:52:25 -0800"),
            "EXISTS 1 RECENT 0");
  EXPECT_EQ(Append("A", Sized(60), "", " 1-jan-2001 1:02:03 +0130"), "EXISTS 2 RECENT 0");
  // A message dated after the folder was opened is recent.
  EXPECT_EQ(Append("A", Sized(60), "$Work", "1-Jan-2030 00:00:00 +0000"), "EXISTS 3 RECENT 1");
  // Into another folder (without a date: now): no information.
  EXPECT_EQ(Append("inbox", Sized(60)), "stored");
  EXPECT_EQ(Count("INBOX"), 1u);

  auto got = Fetch("(INTERNALDATE FLAGS)");
  EXPECT_EQ(got, (Items{"INTERNALDATE \"08-Feb-1994 05:52:25 +0000\" FLAGS (\\Seen \\Flagged)",
                        "INTERNALDATE \"31-Dec-2000 23:32:03 +0000\" FLAGS ()",
                        "INTERNALDATE \"01-Jan-2030 00:00:00 +0000\" FLAGS ($Work)"}));
}

// Appends that run at once each pass the layer's quota test before any of
// them is stored; the store's own test lets them in only as it would one
// after the other.
TEST_F(MboxMessages, ParallelAppendsObeyTheQuotaAsSequentialOnesDo) {
  constexpr std::size_t kMsg = 700 * 1024;
  ASSERT_EQ(Append("A", Sized(kMsg)), "stored");
  ASSERT_EQ(Append("INBOX", Sized(kMsg)), "stored");
  // 3 MiB against 1,400 KiB used: one after the other, the appends at
  // 1,400, 2,100 and 2,800 KiB pass, the next ones find 3,500 KiB.
  Quota(3);
  constexpr int kAppenders = 10;
  std::vector<std::shared_ptr<MBox>> boxes;
  for (int i = 0; i < kAppenders; ++i) {
    auto b = NewMBox(ctx, kUser);
    ASSERT_TRUE(b) << b.error().Text();
    boxes.push_back(*b);
  }
  const std::string msg = Sized(kMsg);
  std::vector<std::string> got(kAppenders);
  {
    std::barrier start(kAppenders);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAppenders; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = boxes[i]->AppendMessage(ctx, i % 2 ? "A" : "INBOX", "", "", msg);
        got[i] = r ? "stored" : trace::UnTrace(r.error()).Text();
      });
  }
  for (auto& b : boxes) std::ignore = b->Close(ctx);
  EXPECT_EQ(std::count(got.begin(), got.end(), "stored"), 3);
  EXPECT_EQ(std::count(got.begin(), got.end(), "user quota exceeded"), kAppenders - 3);
  EXPECT_EQ(Count("A") + Count("INBOX"), 5u);
  EXPECT_EQ(*m->MbUsage(ctx), 5 * 700);
  // Without a quota they all get in.
  Quota(0);
  EXPECT_EQ(Append("A", msg), "stored");
}

// Eight sessions appending to one folder at once: the UIDs follow the
// sequence numbers without a gap, and UIDNEXT, EXISTS, UNSEEN and the
// deleted count agree with the messages stored.
TEST_F(MboxMessages, EightParallelAppendersKeepTheFolderCountersExact) {
  constexpr int kAppenders = 8, kEach = 20;
  std::vector<std::shared_ptr<MBox>> boxes;
  for (int i = 0; i < kAppenders; ++i) {
    auto b = NewMBox(ctx, kUser);
    ASSERT_TRUE(b) << b.error().Text();
    boxes.push_back(*b);
  }
  std::vector<std::string> errors(kAppenders);
  int seen = 0, deleted = 0;
  for (int t = 0; t < kAppenders; ++t)
    for (int i = 0; i < kEach; ++i) {
      seen += (t + i) % 3 == 0;
      deleted += (t + i) % 4 == 0;
    }
  {
    std::barrier start(kAppenders);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kAppenders; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach && errors[t].empty(); ++i) {
          std::string flags = (t + i) % 3 == 0 ? "\\Seen" : "";
          if ((t + i) % 4 == 0) flags += flags.empty() ? "\\Deleted" : " \\Deleted";
          auto r = boxes[t]->AppendMessage(ctx, "A", flags, "", Sized(200));
          if (!r) errors[t] = r.error().Text();
        }
      });
  }
  for (auto& b : boxes) std::ignore = b->Close(ctx);
  for (const auto& e : errors) EXPECT_EQ(e, "");
  constexpr std::uint64_t n = kAppenders * kEach;
  auto status = m->FolderStatus(ctx, "A", {"MESSAGES", "UIDNEXT", "UNSEEN", "DELETED"});
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Exists, n);
  EXPECT_EQ(status->Uidnext, n + 1);
  EXPECT_EQ(status->Unseen, n - seen);
  EXPECT_EQ(status->Deleted, static_cast<std::uint64_t>(deleted));
  ASSERT_TRUE(m->SelectFolder(ctx, "A", false));
  auto uids = Fetch("(UID)");
  ASSERT_EQ(uids.size(), n);
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(uids[i], "UID " + std::to_string(i + 1));
  auto info = m->SelectedNoop(ctx);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Exists, n);
}

// Another session of the mailbox renames and removes folders between one
// session's appends: an append goes only into the folder the name names
// at that moment and never makes a row for a name that is gone.
TEST_F(MboxMessages, AppendsFollowAnotherSessionsRenamesAndRemovals) {
  auto other = NewMBox(ctx, kUser);
  ASSERT_TRUE(other) << other.error().Text();
  auto folders = [&] {
    auto l = m->ListMboxFolders(ctx);
    EXPECT_TRUE(l) << l.error().Text();
    return l ? *l : std::vector<std::string>{};
  };
  auto has = [&](const std::string& n) {
    auto l = folders();
    return std::find(l.begin(), l.end(), n) != l.end();
  };
  EXPECT_EQ(Append("A", Sized(100)), "stored");
  ASSERT_FALSE((*other)->RenameFolder(ctx, "A", "B"));
  EXPECT_EQ(Append("A", Sized(100)), "mailbox does not exists");
  EXPECT_FALSE(has("A"));
  EXPECT_EQ(Append("B", Sized(100)), "stored");
  EXPECT_EQ(Count("B"), 2u);
  // A new folder of the old name is another folder.
  ASSERT_FALSE((*other)->AddFolder(ctx, "A"));
  EXPECT_EQ(Append("A", Sized(100)), "stored");
  EXPECT_EQ(Count("A"), 1u);
  EXPECT_EQ(Count("B"), 2u);
  ASSERT_FALSE((*other)->AddFolder(ctx, "C"));
  EXPECT_EQ(Append("C", Sized(100), "\\Deleted"), "stored");
  ASSERT_TRUE((*other)->SelectFolder(ctx, "C", false));
  ASSERT_TRUE((*other)->ExpungeMessages(ctx));
  ASSERT_FALSE((*other)->RemoveFolder(ctx, "C"));
  EXPECT_EQ(Append("C", Sized(100)), "mailbox does not exists");
  EXPECT_FALSE(has("C"));
  std::ignore = (*other)->Close(ctx);
}

// One session appends while another renames the folder back and forth: each
// append is stored in the folder of one of the two names or refused, and
// the two folders hold exactly the stored messages.
TEST_F(MboxMessages, AppendsWhileAnotherSessionRenamesTheFolder) {
  auto other = NewMBox(ctx, kUser);
  ASSERT_TRUE(other) << other.error().Text();
  constexpr int kAppends = 60;
  std::atomic<bool> done{false};
  std::atomic<int> renames{0};
  // Set by the renamer when it stops, also after a failed rename.
  std::atomic<bool> stopped{false};
  std::string renameError;
  std::jthread renamer([&] {
    bool atA = true;
    while (!done && renameError.empty()) {
      auto err =
          atA ? (*other)->RenameFolder(ctx, "A", "B") : (*other)->RenameFolder(ctx, "B", "A");
      if (err) renameError = err.Text();
      atA = !atA;
      ++renames;
    }
    stopped = true;
  });
  int stored = 0;
  std::vector<std::string> other_errors;
  for (int i = 0; i < kAppends || (renames < 2 && !stopped); ++i) {
    std::string got = Append(i % 2 ? "A" : "B", Sized(100));
    if (got == "stored")
      ++stored;
    else if (got != "mailbox does not exists")
      other_errors.push_back(got);
  }
  done = true;
  renamer.join();
  EXPECT_EQ(renameError, "");
  EXPECT_TRUE(other_errors.empty()) << other_errors.front();
  auto l = m->ListMboxFolders(ctx);
  ASSERT_TRUE(l);
  const bool hasA = std::find(l->begin(), l->end(), "A") != l->end();
  const bool hasB = std::find(l->begin(), l->end(), "B") != l->end();
  EXPECT_NE(hasA, hasB);
  EXPECT_EQ(Count(hasA ? "A" : "B"), static_cast<std::uint64_t>(stored));
  std::ignore = (*other)->Close(ctx);
}

TEST_F(MboxMessages, CopyRefusalsAndQuota) {
  std::string root =
      common::helpers::ToImap4Utf7(plugins::mailstorage::GetSharedFolderRoot(ctx, "example.org"));
  EXPECT_TRUE(trace::Is(m->Copy(ctx, "1", "A", false), ErrNoFolderSelected));
  EXPECT_EQ(Append("INBOX", Sized(600 * 1024)), "stored");
  ASSERT_TRUE(m->SelectFolder(ctx, "INBOX", false));
  struct Case {
    std::string folder;
    orvo::Error want;
  };
  for (const auto& c : std::vector<Case>{{"a^b", ErrInvalidMailboxName},
                                         {root, ErrImapMailboxSharedFolderRoot},
                                         {"No Such", ErrImapMailboxNameDoesNotExists},
                                         {"inbox", ErrImapMailboxSameFolder}}) {
    auto err = m->Copy(ctx, "1", c.folder, false);
    EXPECT_TRUE(trace::Is(err, c.want)) << c.folder << ": " << err.Text();
  }

  // 600 KiB in the mailbox and 600 more do not fit into 1 MiB.
  Quota(1);
  auto err = m->Copy(ctx, "1", "A", false);
  EXPECT_TRUE(trace::Is(err, ErrImapUserQuotaExceeded)) << err.Text();
  EXPECT_EQ(Count("A"), 0u);

  Quota(0);
  EXPECT_FALSE(m->Copy(ctx, "1:*", "A", false));
  EXPECT_EQ(Count("A"), 1u);
  // The selection stays as it was.
  EXPECT_EQ(m->Selected->GetName(), "INBOX");
}

TEST_F(MboxMessages, ExpungeGivesTheFormerNumbers) {
  auto none = m->ExpungeMessages(ctx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(trace::Is(none.error(), ErrNoFolderSelected)) << none.error().Text();
  for (const char* flags : {"", "\\Deleted", "\\Deleted", "", "\\Deleted"})
    ASSERT_EQ(Append("A", Sized(60), flags), "stored");
  ASSERT_TRUE(m->SelectFolder(ctx, "A", false));
  auto nums = m->ExpungeMessages(ctx);
  ASSERT_TRUE(nums) << nums.error().Text();
  EXPECT_EQ(*nums, (std::vector<std::uint64_t>{2, 3, 5}));
  EXPECT_EQ(Count("A"), 2u);
  nums = m->ExpungeMessages(ctx);
  ASSERT_TRUE(nums);
  EXPECT_TRUE(nums->empty());
}

TEST_F(MboxMessages, UsageAndQuotaFigures) {
  // No quota of its own: the domain's default.
  auto q = m->GetQuota(ctx);
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(*q, 0);
  directory->quotaMB.erase("u@example.org");
  EXPECT_EQ(*m->GetQuota(ctx), 51200 * 1024);
  EXPECT_EQ(*m->GetQuotaThreshold(ctx), 90);

  // Usage sums the INBOX and every own folder and drops the remainder of
  // the total.
  ASSERT_FALSE(m->AddFolder(ctx, "A.B"));
  EXPECT_EQ(Append("INBOX", Sized(500 * 1024 + 700)), "stored");
  EXPECT_EQ(Append("A.B", Sized(420 * 1024 + 400)), "stored");
  EXPECT_EQ(*m->MbUsage(ctx), 921);
  Quota(1);
  auto level = m->IsQuotaThresholdReached(ctx);
  ASSERT_TRUE(level) << level.error().Text();
  EXPECT_FALSE(level->Reached);
  EXPECT_EQ(level->Percent, 89);  // 921 * 100 / 1024
  EXPECT_FALSE(*m->IsQuotaExceeded(ctx));

  EXPECT_EQ(Append(trash, Sized(1024)), "stored");
  EXPECT_EQ(*m->MbUsage(ctx), 922);
  level = m->IsQuotaThresholdReached(ctx);
  EXPECT_TRUE(level->Reached);
  EXPECT_EQ(level->Percent, 90);
  EXPECT_FALSE(*m->IsQuotaExceeded(ctx));

  EXPECT_EQ(Append("A", Sized(102 * 1024)), "stored");
  EXPECT_EQ(*m->MbUsage(ctx), 1024);
  EXPECT_TRUE(*m->IsQuotaExceeded(ctx));

  // Without a quota nothing is reached or exceeded.
  Quota(0);
  level = m->IsQuotaThresholdReached(ctx);
  EXPECT_FALSE(level->Reached);
  EXPECT_EQ(level->Percent, 0);
  EXPECT_FALSE(*m->IsQuotaExceeded(ctx));

  directory->unknown.insert("u@example.org");
  EXPECT_FALSE(m->IsQuotaExceeded(ctx));
  EXPECT_FALSE(m->IsQuotaThresholdReached(ctx));
}

}  // namespace
}  // namespace orvo::engines::mail::mbox
