/*
 * Runs the folder objects against real tables and checks both what they answer and which rows they
 * leave. A test opens a mailbox's INBOX, reaches other folders through that object, and uses raw
 * SQL on the mailbox's prefix to set up states or to read back what was stored. Several tests put
 * a one-statement call beside the longer chain of getters and demand the same answer from both. An
 * orvo::Error is true when it holds an error, so ASSERT_FALSE around such a call means success,
 * while a Result is true when it holds a value. Domain settings such as RecoveryEnabled are
 * changed in place and alter what later calls in the same test see.
 */
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>

#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/test_support.h"
#include "internal/plugins/mailstorage/pgsql2/sql/shared_folders.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {
namespace {

namespace trace = common::trace;
namespace helpers = common::helpers;
using testing::FolderTest;
using Names = std::vector<std::string>;

// The stored name of the recovery folder. Opening it gives an object whose IsRecovery is true, and
// the folder lists show it only while recovery is enabled for the domain.
const std::string kRecovery = "__RECOVERY__";

// Adds a snapshot of row counts to the fixture, so that a test can compare the state before and
// after an opening as one vector.
class Opening : public FolderTest {
 protected:
  // Rows a second opening must not add to.
  std::vector<std::int64_t> Counts(const std::string& p) {
    // Three counts are of the mailbox's own tables; the last is of the whole registry, so a second
    // registry row for the same user shows up too.
    return {One(p, "select count(*) from " + T(p, "folder")),
            One(p, "select count(*) from " + T(p, "flag")),
            One(p, "select count(*) from " + T(p, "subscription")),
            One("", "select count(*) from mailboxes")};
  }
};

// Checks that opening is idempotent: the first GetInbox fills in the missing pieces, later ones
// must find them and add nothing.
TEST_F(Opening, FirstOpenMakesTheMailboxAndASecondMakesNothing) {
  for (const char* user : {"main1@example.org", "other1@example.org"}) {
    auto inbox = Inbox(user);
    ASSERT_TRUE(inbox);
    EXPECT_EQ(inbox->GetName(), "INBOX");
    const std::string p = tools::GetPrefix(user);
    auto dirs = settings::GetDefDirs(kDomain);
    ASSERT_TRUE(dirs);
    for (const auto& [role, name] : *dirs) {
      // Folder names are stored in IMAP's modified UTF-7, so the configured name is converted
      // before it is looked up. The recovery folder is the one default whose row is made hidden.
      EXPECT_EQ(One(p, "select count(*) from " + T(p, "folder") + " where name = '" +
                           helpers::ToImap4Utf7(name) +
                           "' and hide = " + (role == "Recovery" ? "true" : "false")),
                1)
          << role;
    }
    EXPECT_EQ(One(p, "select count(*) from " + T(p, "folder") + " where name = 'INBOX'"), 1);
    EXPECT_EQ(One(p, "select count(*) from " + T(p, "flag")), 6);
    // The subscription object is fetched before the snapshot, so rows that this first call may add
    // belong to the baseline and are not taken for the work of the second opening.
    auto sub = inbox->GetSubscription(ctx);
    ASSERT_TRUE(sub) << sub.error().Text();
    auto before = Counts(p);
    ASSERT_TRUE(Inbox(user));
    auto again = Inbox(user)->GetSubscription(ctx);
    ASSERT_TRUE(again);
    EXPECT_EQ(Counts(p), before) << user;
  }
}

TEST_F(Opening, InboxInAnyCaseAndNewFoldersWithFreshRows) {
  Mailbox("main2@example.org");
  auto inbox = Inbox("main2@example.org");
  ASSERT_TRUE(inbox);
  for (const char* n : {"inbox", "Inbox"}) {
    // INBOX is case-insensitive in IMAP; whatever spelling was asked for, the object carries the
    // upper-case name.
    auto f = Open(*inbox, n);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->GetName(), "INBOX");
  }
  // Opening a name without a row makes the folder. A fresh one has no messages and hands out UID 1
  // next.
  auto f = Open(*inbox, "Work");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->GetUidNext(ctx), 1u);
  EXPECT_EQ(*f->GetCurrentMsgCount(ctx), 0u);
  auto v1 = f->GetUidValidity(ctx);
  ASSERT_TRUE(v1);
  // A removed and re-created folder is a new folder.
  ASSERT_FALSE(inbox->RemoveFolder(ctx, "Work", false));
  auto f2 = Open(*inbox, "Work");
  ASSERT_TRUE(f2);
  const std::string p = tools::GetPrefix("main2@example.org");
  // Opening the name after the removal must leave exactly one row, neither none nor a leftover
  // beside the new one.
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "folder") + " where name = 'Work'"), 1);
  EXPECT_FALSE(f->IsRecovery());
  EXPECT_FALSE(f->Shared());
}

TEST_F(Opening, UnregisteredMailboxIsRefused) {
  auto inbox = Inbox("main3@example.org");
  ASSERT_TRUE(inbox);
  // The object was opened while the mailbox was registered. Emptying the registry behind it shows
  // that the check is made on each of the calls below and not just once at opening.
  Exec("", "delete from mailboxes");
  auto count = inbox->GetCurrentMsgCount(ctx);
  ASSERT_FALSE(count);
  EXPECT_TRUE(trace::Is(count.error(), ErrInvalidMailbox));
  auto usage = inbox->GetUsage(ctx);
  ASSERT_FALSE(usage);
  EXPECT_TRUE(trace::Is(usage.error(), ErrInvalidMailbox));
  EXPECT_TRUE(trace::Is(inbox->AddFolder(ctx, "X"), ErrInvalidMailbox));
  auto list = inbox->ListFolders(ctx);
  ASSERT_FALSE(list);
  EXPECT_TRUE(trace::Is(list.error(), ErrInvalidMailbox));
  // A folder object cannot be made for it either.
  auto f = inbox->GetFolder(ctx, "Y");
  ASSERT_FALSE(f);
  EXPECT_TRUE(trace::Is(f.error(), ErrInvalidMailbox));
}

TEST_F(Opening, SubscriptionListOnlyFromInbox) {
  auto inbox = Inbox("main4@example.org");
  ASSERT_TRUE(inbox);
  auto f = Open(*inbox, "Work");
  ASSERT_TRUE(f);
  // The subscription list belongs to the mailbox, not to one folder, so only the INBOX object
  // hands it out; another folder answers ErrNotInbox.
  auto sub = f->GetSubscription(ctx);
  ASSERT_FALSE(sub);
  EXPECT_TRUE(trace::Is(sub.error(), ErrNotInbox));
}

class Listing : public FolderTest {};

TEST_F(Listing, RecoveryFolderAndSharedFoldersInTheLists) {
  const std::string user = "main5@example.org";
  auto inbox = Inbox(user);
  ASSERT_TRUE(inbox);
  auto root = settings::GetUtf7SharedRoot(kDomain);
  ASSERT_TRUE(root);
  // An own folder named like the shared root is not listed.
  ASSERT_FALSE(inbox->AddFolder(ctx, "Zeta"));
  // The row is written straight into the table because AddFolder is not the way to get a folder of
  // this name; the lists compared below must leave it out.
  Exec(tools::GetPrefix(user),
       "insert into " + T(tools::GetPrefix(user), "folder") + "(name) values ('" + *root + "')");
  ASSERT_FALSE(sql::AdmCreateSharedFolder(ctx, *pools, kDomain, user, "Common"));

  // The own folders expected in the lists: the configured defaults in their stored spelling
  // without the recovery folder, plus Zeta, in byte order. INBOX is not added, as the folder lists
  // do not hold it.
  auto defaults = [&] {
    auto dirs = settings::GetDefDirs(kDomain);
    Names out;
    for (const auto& [role, name] : *dirs)
      if (role != "Recovery") out.push_back(helpers::ToImap4Utf7(name));
    out.push_back("Zeta");
    std::sort(out.begin(), out.end());
    return out;
  }();
  // Sorts again after adding, since the recovery folder takes its place in byte order among the
  // own folders. For example, "__RECOVERY__" comes after "Zeta", because the underscore has a
  // higher code than Z.
  auto with = [](Names n, const std::string& extra) {
    n.push_back(extra);
    std::sort(n.begin(), n.end());
    return n;
  };
  const std::string sharedName = *root + ".Common";

  struct Case {
    bool enabled;
    Names all, visible, system;
  };
  // The recovery folder is made hidden; ListFolders shows it only while
  // recovery is on.
  for (const auto& c : {Case{false, defaults, defaults, {}},
                        Case{true, with(defaults, kRecovery), defaults, {kRecovery}}}) {
    (*settings::GetParams(kDomain))->RecoveryEnabled = c.enabled;
    // The shared folders follow the own ones.
    auto all = inbox->ListFolders(ctx);
    ASSERT_TRUE(all) << all.error().Text();
    // The shared name is appended without sorting again: it comes after the whole block of own
    // folders, wherever its letters would put it.
    Names a = c.all;
    a.push_back(sharedName);
    EXPECT_EQ(*all, a);
    auto visible = inbox->ListVisibleFolders(ctx);
    ASSERT_TRUE(visible);
    // The visible list is the same in both cases, because the recovery folder stays hidden there
    // even while recovery is on.
    Names v = c.visible;
    v.push_back(sharedName);
    EXPECT_EQ(*visible, v);
    auto sys = inbox->GetSystemFolders(ctx);
    ASSERT_TRUE(sys);
    EXPECT_EQ(sys->front(), "INBOX");
    EXPECT_EQ(std::count(sys->begin(), sys->end(), kRecovery), c.enabled ? 1 : 0);
    // With recovery off there are six names, INBOX first; with it on the recovery folder makes
    // seven.
    EXPECT_EQ(sys->size(), 6u + (c.enabled ? 1 : 0));
  }
}

TEST_F(Listing, RenameAndChangesUnderTheSharedRoot) {
  const std::string user = "main6@example.org";
  auto inbox = Inbox(user);
  ASSERT_TRUE(inbox);
  ASSERT_FALSE(inbox->AddFolder(ctx, "A"));
  ASSERT_FALSE(inbox->AddFolder(ctx, "A.B"));
  // Noted before the rename and compared after it. IMAP clients keep their cached UIDs only as
  // long as UIDVALIDITY stays the same, so a rename must carry the value along.
  auto v = Open(*inbox, "A.B")->GetUidValidity(ctx);
  ASSERT_TRUE(v);
  auto sub = inbox->GetSubscription(ctx);
  ASSERT_TRUE(sub);
  ASSERT_FALSE((*sub)->Subscribe(ctx, "A.B"));
  // The mailbox layer renames the children one by one.
  ASSERT_FALSE(inbox->RenameFolder(ctx, "A", "C"));
  // Renaming A to C leaves A.B as it was, so the child needs its own call. Its subscription must
  // follow to C.B without a new Subscribe.
  ASSERT_FALSE(inbox->RenameFolder(ctx, "A.B", "C.B"));
  auto all = inbox->ListFolders(ctx);
  ASSERT_TRUE(all);
  EXPECT_TRUE(std::find(all->begin(), all->end(), "C.B") != all->end());
  EXPECT_TRUE(std::find(all->begin(), all->end(), "A") == all->end());
  EXPECT_EQ(*Open(*inbox, "C.B")->GetUidValidity(ctx), *v);
  auto subscribed = (*sub)->Subscribed(ctx);
  ASSERT_TRUE(subscribed);
  EXPECT_TRUE(std::find(subscribed->begin(), subscribed->end(), "C.B") != subscribed->end());

  auto root = settings::GetUtf7SharedRoot(kDomain);
  const std::string p = tools::GetPrefix(user);
  // Both counts are taken before the calls on names under the shared root. Those calls report
  // success, yet neither the user's own folder table nor the shared one may gain or lose a row.
  auto folders = One(p, "select count(*) from " + T(p, "folder"));
  auto shared = One("", "select count(*) from sh_fol_folder");
  EXPECT_FALSE(inbox->AddFolder(ctx, *root + ".New"));
  EXPECT_FALSE(inbox->RenameFolder(ctx, "C", *root + ".C"));
  EXPECT_FALSE(inbox->RenameFolder(ctx, *root + ".X", "Y"));
  EXPECT_FALSE(inbox->RemoveFolder(ctx, *root + ".X", false));
  EXPECT_EQ(One(p, "select count(*) from " + T(p, "folder")), folders);
  EXPECT_EQ(One("", "select count(*) from sh_fol_folder"), shared);
  EXPECT_TRUE(std::find(all->begin(), all->end(), "C") != all->end());
}

TEST_F(Listing, SharedFolderNeedsAccess) {
  const std::string owner = "main7@example.org", other = "other7@example.org";
  auto ownerInbox = Inbox(owner);
  auto otherInbox = Inbox(other);
  ASSERT_TRUE(ownerInbox && otherInbox);
  ASSERT_FALSE(sql::AdmCreateSharedFolder(ctx, *pools, kDomain, owner, "Team"));
  auto root = settings::GetUtf7SharedRoot(kDomain);
  const std::string name = *root + ".Team";
  // Without access the shared folder looks like one that does not exist: the error is the same,
  // and no folder of that name is made.
  auto denied = otherInbox->GetFolder(ctx, name);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(trace::Is(denied.error(), ErrMailboxDoesNotExist));
  // Access is given through a group: the directory puts the user into sales, and the folder is
  // then granted to sales. The same inbox object that was refused above can open it now, without
  // being reopened.
  directory->groups[other] = {"sales"};
  ASSERT_FALSE(sql::AdmAddSharedFolderAccess(ctx, *pools, kDomain, owner, "Team", "sales", ""));
  auto f = Open(*otherInbox, name);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Shared());
  // The object's name is the one inside the shared tables, without the root: opening root +
  // ".Team" gives "Team".
  EXPECT_EQ(f->GetName(), "Team");
  // Both users append into the one shared folder.
  Append(*f, Message("<s1@x>"));
  Append(*Open(*ownerInbox, name), Message("<s2@x>"));
  EXPECT_EQ(*f->GetCurrentMsgCount(ctx), 2u);
  // The shared folder's figures come from the tables with the sh_fol prefix, whichever user's
  // object asks for them.
  EXPECT_EQ(*f->GetUsage(ctx), *sql::GetUsage(ctx, *pools, kDomain, "sh_fol", "Team"));
}

// The one-statement opening of the mailbox layer's existence test gives a
// folder exactly for the names the folder list holds, the object GetFolder
// gives, and makes no row for the others; in the main database (the
// registry beside the tables) and in the other one.
TEST_F(Listing, OpenListedHoldsWhatTheFolderListHolds) {
  auto root = settings::GetUtf7SharedRoot(kDomain);
  ASSERT_TRUE(root);
  for (const std::string user : {"main9@example.org", "other9@example.org"}) {
    SCOPED_TRACE(user);
    auto inbox = Inbox(user);
    ASSERT_TRUE(inbox);
    const std::string p = tools::GetPrefix(user);
    for (const char* n : {"Work", "Hid", "Gone", "Renamed"}) ASSERT_FALSE(inbox->AddFolder(ctx, n));
    // The two messages make the later comparisons meaningful; in an empty folder, count and recent
    // marks would agree trivially.
    Append(*Open(*inbox, "Work"), Message("<w1@x>"));
    Append(*Open(*inbox, "Work"), Message("<w2@x>"));
    Exec(p, "update " + T(p, "folder") + " set hide = true where name = 'Hid'");
    // A folder whose removal still runs, another renamed away, a row named
    // like the shared root.
    Exec(p, "update " + T(p, "folder") + " set deleted = true where name = 'Gone'");
    ASSERT_FALSE(inbox->RenameFolder(ctx, "Renamed", "Renamed2"));
    Exec(p, "insert into " + T(p, "folder") + "(name) values ('" + *root +
                "') on conflict do "
                "nothing");
    // The shared tables serve both users of the loop, so the folder name carries the start of the
    // user's prefix.
    ASSERT_FALSE(sql::AdmCreateSharedFolder(ctx, *pools, kDomain, user, "Common" + p.substr(0, 4)));
    const std::string shared = *root + ".Common" + p.substr(0, 4);

    for (bool enabled : {false, true}) {
      (*settings::GetParams(kDomain))->RecoveryEnabled = enabled;
      auto all = inbox->ListFolders(ctx);
      ASSERT_TRUE(all) << all.error().Text();
      // Taken before any name is tried. OpenListed must not make rows, and the plain Open below is
      // reached only for listed names, so the number has to be unchanged after the loop.
      const auto rows = One(p, "select count(*) from " + T(p, "folder"));
      for (const std::string& name : Names{"Work", "Hid", "Gone", "Renamed", "Renamed2", "None",
                                           kRecovery, *root, shared, "inbox"}) {
        SCOPED_TRACE(name + (enabled ? " recovery on" : " recovery off"));
        const bool listed = std::find(all->begin(), all->end(), name) != all->end();
        auto f = inbox->OpenListed(ctx, name);
        ASSERT_TRUE(f) << f.error().Text();
        // A name that is not listed is no error: the Result succeeds and holds a null pointer, so
        // callers must test both. The lower-case "inbox" is such a name here.
        ASSERT_EQ(*f != nullptr, listed);
        // Open makes a missing folder, so calling it for an unlisted name would add a row and
        // spoil the row count checked after the loop.
        if (!listed) continue;
        auto g = Open(*inbox, name);
        ASSERT_TRUE(g);
        EXPECT_EQ((*f)->GetName(), g->GetName());
        EXPECT_EQ((*f)->Shared(), g->Shared());
        EXPECT_EQ((*f)->IsRecovery(), g->IsRecovery());
        EXPECT_EQ(*(*f)->GetCurrentMsgCount(ctx), *g->GetCurrentMsgCount(ctx));
        EXPECT_EQ(*(*f)->CheckRecent(ctx, true), *g->CheckRecent(ctx, true));
        EXPECT_EQ(*(*f)->GetUidValidity(ctx), *g->GetUidValidity(ctx));
      }
      EXPECT_EQ(One(p, "select count(*) from " + T(p, "folder")), rows);
    }
    auto work = inbox->OpenListed(ctx, "Work");
    ASSERT_TRUE(work && *work);
    EXPECT_EQ(*(*work)->GetCurrentMsgCount(ctx), 2u);
    // A session's numbering sees the next message, and then the mailbox's
    // removal from the registry.
    auto size = (*work)->OpenView(ctx);
    ASSERT_TRUE(size) << size.error().Text();
    EXPECT_EQ(*size, 2u);
    // The message arrives through another object of the same folder, so the session's view can
    // only learn of it by SyncView, which raises the count from 2 to 3.
    Append(*Open(*inbox, "Work"), Message("<w3@x>"));
    auto synced = (*work)->SyncView(ctx, true);
    ASSERT_TRUE(synced) << synced.error().Text();
    EXPECT_EQ(synced->Exists, 3u);

    // The rules come in their order with the registry check.
    std::vector<std::shared_ptr<types::RuleStruct>> saved;
    // The names are deliberately out of alphabetical order, so that "bac" below can only come from
    // the saved order.
    for (const char* name : {"b", "a", "c"}) {
      saved.push_back(std::make_shared<types::RuleStruct>());
      saved.back()->Name = name;
    }
    ASSERT_FALSE(inbox->SaveRules(ctx, saved));
    auto rules = inbox->GetParsedRules(ctx);
    ASSERT_TRUE(rules) << rules.error().Text();
    ASSERT_EQ(rules->size(), 3u);
    EXPECT_EQ((*rules)[0]->Name + (*rules)[1]->Name + (*rules)[2]->Name, "bac");
    ASSERT_TRUE(inbox->GetSubscription(ctx));

    // An unregistered mailbox: every way in is "invalid mailbox", no row is
    // made and nothing is stored.
    Exec("", "delete from mailboxes where email = '" + user + "'");
    // Counted once the mailbox is unregistered. GetFolder on "Fresh" would normally make a row,
    // and the comparison at the end shows that the refused call did not.
    const auto rows = One(p, "select count(*) from " + T(p, "folder"));
    EXPECT_TRUE(trace::Is(inbox->Registered(ctx), ErrInvalidMailbox));
    for (const char* name : {"Work", "None"}) {
      auto f = inbox->OpenListed(ctx, name);
      ASSERT_FALSE(f) << name;
      EXPECT_TRUE(trace::Is(f.error(), ErrInvalidMailbox)) << f.error().Text();
    }
    auto resynced = (*work)->SyncView(ctx, true);
    ASSERT_FALSE(resynced);
    EXPECT_TRUE(trace::Is(resynced.error(), ErrInvalidMailbox)) << resynced.error().Text();
    // Counters is declared in a separate interface, so the folder pointer is cast across to it.
    // The reference form throws std::bad_cast if the object does not implement that interface.
    auto counters = dynamic_cast<types::ImapFolderCounters&>(**work).Counters(ctx, false);
    ASSERT_FALSE(counters);
    EXPECT_TRUE(trace::Is(counters.error(), ErrInvalidMailbox)) << counters.error().Text();
    auto rw = helpers::NewBytesReaderWriter(Message("<w4@x>"));
    auto added = (*work)->AddMsg(ctx, rw, std::chrono::system_clock::now());
    ASSERT_FALSE(added);
    EXPECT_TRUE(trace::Is(added.error(), ErrInvalidMailbox)) << added.error().Text();
    auto made = inbox->GetFolder(ctx, "Fresh");
    ASSERT_FALSE(made);
    EXPECT_TRUE(trace::Is(made.error(), ErrInvalidMailbox)) << made.error().Text();
    auto sub = inbox->GetSubscription(ctx);
    ASSERT_FALSE(sub);
    EXPECT_TRUE(trace::Is(sub.error(), ErrInvalidMailbox)) << sub.error().Text();
    auto unread = inbox->GetParsedRules(ctx);
    ASSERT_FALSE(unread);
    EXPECT_TRUE(trace::Is(unread.error(), ErrInvalidMailbox)) << unread.error().Text();
    EXPECT_EQ(One(p, "select count(*) from " + T(p, "folder")), rows);
    // Three messages were stored while the mailbox was registered, w1 to w3; the refused w4 must
    // not have left a row.
    EXPECT_EQ(One(p, "select count(*) from " + T(p, "message")), 3);
  }
}

class Messages : public FolderTest {};

// The mailbox's usage in one statement is the sum the folder list and each
// folder's GetUsage give, whatever the folders' state, in both databases.
TEST_F(Messages, OwnUsageIsTheSumOfTheListedFolders) {
  auto root = settings::GetUtf7SharedRoot(kDomain);
  ASSERT_TRUE(root);
  for (const std::string user : {"main10@example.org", "other10@example.org"}) {
    SCOPED_TRACE(user);
    auto inbox = Inbox(user);
    ASSERT_TRUE(inbox);
    const std::string p = tools::GetPrefix(user);
    ASSERT_FALSE(sql::AdmCreateSharedFolder(ctx, *pools, kDomain, user, "Use" + p.substr(0, 4)));
    const std::string shared = *root + ".Use" + p.substr(0, 4);
    // The counter gives each message its own id and body length: INBOX gets 100 characters, the
    // two Work messages 200 and 300, the shared folder 800. A folder wrongly counted or left out
    // therefore shifts the sum.
    int n = 0;
    for (const std::string& name :
         Names{"INBOX", "Work", "Work", "Hid", "Gone", *root, kRecovery, shared}) {
      auto f = Open(*inbox, name);
      ASSERT_TRUE(f);
      ++n;
      Append(*f, Message("<u" + std::to_string(n) + "@x>", std::string(n * 100, 'x')));
    }
    Exec(p, "update " + T(p, "folder") + " set hide = true where name = 'Hid'");
    Exec(p, "update " + T(p, "folder") + " set deleted = true where name = 'Gone'");
    // Marks the Work message with the lowest id as deleted, so that Work holds one marked and one
    // unmarked message and both ways of summing must treat them alike.
    Exec(p, "update " + T(p, "message") + " set deleted = true where id = (select min(m.id) from " +
                T(p, "message") + " m join " + T(p, "folder") +
                " f on f.id = m.folder_id where f.name = 'Work')");
    for (bool enabled : {false, true}) {
      (*settings::GetParams(kDomain))->RecoveryEnabled = enabled;
      auto all = inbox->ListFolders(ctx);
      ASSERT_TRUE(all);
      // The sum starts with INBOX, because the folder list does not hold it and the loop below
      // would miss its usage.
      std::int64_t want = *inbox->GetUsage(ctx);
      for (const auto& name : *all) {
        auto f = Open(*inbox, name);
        ASSERT_TRUE(f);
        // Shared folders are in the list but do not count towards the mailbox's own usage.
        if (!f->Shared()) want += *f->GetUsage(ctx);
      }
      auto got = inbox->OwnUsage(ctx);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, want) << (enabled ? "recovery on" : "recovery off");
      // Guards against both ways agreeing merely because each answered zero.
      EXPECT_GT(*got, 0);
    }
    Exec("", "delete from mailboxes where email = '" + user + "'");
    auto gone = inbox->OwnUsage(ctx);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(trace::Is(gone.error(), ErrInvalidMailbox)) << gone.error().Text();
  }
}

TEST_F(Messages, RecentMessagesOfOneObject) {
  auto inbox = Inbox("main8@example.org");
  ASSERT_TRUE(inbox);
  // The object notes the second it was made; a message of that very second
  // is not recent, later ones are. Opened again when the second turned
  // meanwhile, so that the second is known.
  std::shared_ptr<types::ImapFolder> f;
  std::int64_t opened = 0;
  for (;;) {
    auto before = std::chrono::system_clock::now();
    f = Open(*inbox, "Box");
    auto after = std::chrono::system_clock::now();
    // The cast cuts off the fraction. If the clock goes from 10.98 to 11.01 during the opening,
    // the seconds are 10 and 11, the object's own second is unknown, and the folder is opened once
    // more.
    opened = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    if (opened ==
        std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count())
      break;
  }
  ASSERT_TRUE(f);
  Append(*f, Message("<r0@x>"), {}, opened);
  Append(*f, Message("<r1@x>"), {}, opened + 1);
  Append(*f, Message("<r2@x>"), {}, opened + 5);
  Append(*f, Message("<old@x>"), {}, opened - 3600);
  // Of the offsets 0, +1, +5 and -3600 seconds only +1 and +5 lie after the opening, hence 2.
  // Asking with keepRecent true leaves the marks, so the second call gives 2 again; the call with
  // false already answers 0 itself.
  EXPECT_EQ(*f->CheckRecent(ctx, true), 2u);
  EXPECT_EQ(*f->CheckRecent(ctx, true), 2u);
  EXPECT_EQ(*f->CheckRecent(ctx, false), 0u);
}

TEST_F(Messages, CountersInOneReadGiveWhatTheGettersGive) {
  auto inbox = Inbox("main12@example.org");
  ASSERT_TRUE(inbox);
  // Two objects on one folder: one answers through the getters, one in one
  // read; both keep their own recent marks.
  auto byGetters = Open(*inbox, "Box");
  // Open returns the general folder interface; the cast gets back the concrete class, which has
  // Counters.
  auto inOne = std::dynamic_pointer_cast<Folder>(Open(*inbox, "Box"));
  ASSERT_TRUE(byGetters && inOne);
  auto getters = [&](bool keepRecent) {
    types::ImapMboxInfo i;
    i.Uidvalidity = *byGetters->GetUidValidity(ctx);
    i.Exists = *byGetters->GetCurrentMsgCount(ctx);
    i.Uidnext = *byGetters->GetUidNext(ctx);
    // Unseen takes the number of the first unseen message and not the count of unseen ones, which
    // is a separate getter.
    i.Unseen = *byGetters->GetFirstUnseenNum(ctx);
    i.Recent = *byGetters->CheckRecent(ctx, keepRecent);
    return i;
  };
  // Asks both objects with the same keepRecent, so that their recent marks move in step from one
  // call to the next. A failing ASSERT inside leaves only this lambda; the test goes on.
  auto same = [&](bool keepRecent, const char* when) {
    auto want = getters(keepRecent);
    auto got = inOne->Counters(ctx, keepRecent);
    ASSERT_TRUE(got) << when << ": " << got.error().Text();
    EXPECT_EQ(std::tie(got->Uidvalidity, got->Exists, got->Uidnext, got->Unseen, got->Recent),
              std::tie(want.Uidvalidity, want.Exists, want.Uidnext, want.Unseen, want.Recent))
        << when;
    // Counters fills the five fields compared above; Deleted and Size stay at zero.
    EXPECT_EQ(got->Deleted + got->Size, 0u) << when;
  };
  // A minute ahead of the clock, so the messages are newer than the second either object noted at
  // its opening and count as recent without any waiting.
  std::int64_t later = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() +
                       60;
  same(true, "empty");
  Append(*inbox, Message("<c0@x>"));  // into the INBOX: nothing changes here
  Append(*byGetters, Message("<c1@x>"), {"\\Seen"}, later);
  Append(*byGetters, Message("<c2@x>"), {}, later);
  Append(*byGetters, Message("<c3@x>"), {"\\Seen"}, 1700000000);
  same(true, "three new, one of them unseen, two recent");
  same(true, "nothing new, the recent marks kept");
  same(false, "nothing new, the recent marks dropped");

  // A folder that is gone fails as the getters fail.
  const std::string p = tools::GetPrefix("main12@example.org");
  // The row is renamed behind the object's back. The object still looks for Box, finds no row, and
  // must pass that error on instead of answering zeros.
  Exec(p, "update " + T(p, "folder") + " set name = 'Elsewhere' where name = 'Box'");
  auto gone = inOne->Counters(ctx, true);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(common::trace::Is(gone.error(), common::dbi::pgpool::ErrNoRows));
}

TEST_F(Messages, CopyUsageAndTheRecoveryFolder) {
  auto inbox = Inbox("main9@example.org");
  ASSERT_TRUE(inbox);
  Append(*inbox, Message("<c1@x>"));
  Append(*inbox, Message("<c2@x>"));
  auto dst = Open(*inbox, "Dst");
  ASSERT_TRUE(dst);
  // Selects nothing: copies nothing and succeeds.
  EXPECT_FALSE(inbox->CopyTo(ctx, "7", 0, 0, 0, dst, false));
  // INBOX holds two messages, so neither sequence number 7 nor the UIDs 99 to 100 match any. The
  // last argument decides which of the two numberings the set is read in.
  EXPECT_FALSE(inbox->CopyTo(ctx, "99:100", 0, 0, 0, dst, true));
  EXPECT_EQ(*dst->GetCurrentMsgCount(ctx), 0u);
  EXPECT_FALSE(inbox->CopyTo(ctx, "2", 0, 0, 0, dst, false));
  EXPECT_EQ(*dst->GetCurrentMsgCount(ctx), 1u);
  // Over the quota already: nothing fits.
  auto full = inbox->CopyTo(ctx, "1:*", 1, 2, 0, dst, false);
  // The quota is 1 and the usage passed in is already 2. The copy above went through with a quota
  // of 0, so 0 does not act as a limit that refuses everything.
  EXPECT_TRUE(trace::Is(full, ErrUserQuotaExceeded)) << full.Text();

  auto rec = Open(*inbox, kRecovery);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->IsRecovery());
  ASSERT_FALSE(inbox->CopyTo(ctx, "1:*", 0, 0, 0, rec, false));
  EXPECT_EQ(*rec->GetCurrentMsgCount(ctx), 2u);
  // Messages in the recovery folder are counted as messages but add nothing to usage. The INBOX
  // check that follows shows that the same messages do have a size elsewhere.
  EXPECT_EQ(*rec->GetUsage(ctx), 0);
  EXPECT_GT(*inbox->GetUsage(ctx), 0);
}

TEST_F(Messages, RulesRoundTrip) {
  auto inbox = Inbox("main10@example.org");
  ASSERT_TRUE(inbox);
  auto rule = [](const std::string& name) {
    auto r = std::make_shared<types::RuleStruct>();
    r->Name = name;
    return r;
  };
  auto names = [&] {
    Names out;
    auto rules = inbox->GetParsedRules(ctx);
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot be used in
    // a lambda that returns one. The check of rules below then keeps a failed read from being
    // dereferenced.
    EXPECT_TRUE(rules);
    if (rules)
      for (const auto& r : *rules) out.push_back(r->Name);
    return out;
  };
  ASSERT_FALSE(inbox->SaveRules(ctx, {rule("A"), rule("B"), rule("C")}));
  EXPECT_EQ(names(), (Names{"A", "B", "C"}));
  // Saving replaces the whole list: B is gone and C now stands before A.
  ASSERT_FALSE(inbox->SaveRules(ctx, {rule("C"), rule("A")}));
  EXPECT_EQ(names(), (Names{"C", "A"}));
  // A row that is no rule is left out; the others keep their order.
  const std::string p = tools::GetPrefix("main10@example.org");
  Exec(p, "insert into " + T(p, "message_rules") + "(rule) values ('not json')");
  ASSERT_FALSE(inbox->SaveRules(ctx, {rule("D")}));
  Exec(p, "insert into " + T(p, "message_rules") + "(rule) values ('{')");
  ASSERT_FALSE(inbox->SaveRules(ctx, {}));
  EXPECT_EQ(names(), Names{});
  ASSERT_FALSE(inbox->SaveRules(ctx, {rule("F")}));
  Exec(p, "insert into " + T(p, "message_rules") + "(rule) values ('{')");
  Exec(p, "insert into " + T(p, "message_rules") + "(rule) values ('{\"Name\": \"G\"}')");
  // The broken row between F and G is skipped without failing the read, and an object with nothing
  // but a Name is enough to be a rule.
  EXPECT_EQ(names(), (Names{"F", "G"}));
}

// Each edit of a mailbox's rules reads and writes under the list's lock:
// edits at once through separate openings of the mailbox (one per request)
// lose nothing, and an edit that fails stores nothing.
TEST_F(Messages, RuleEditsAtOnceLoseNothing) {
  // Six editors with four edits each give 24 rules, named from "0-0" to "5-3"; a lost update would
  // leave fewer.
  constexpr int kEditors = 6, kEach = 4;
  const std::string user = "main11@example.org";
  std::vector<std::shared_ptr<Folder>> boxes;
  for (int t = 0; t < kEditors; ++t) {
    boxes.push_back(Inbox(user));
    ASSERT_TRUE(boxes.back());
  }
  std::atomic<int> failed = 0;
  {
    // The jthreads join when this block ends, so the failure count and the rules are read only
    // after the last edit is done.
    std::vector<std::jthread> editors;
    // Each thread takes its own copy of t, since the loop moves on while the thread runs; the rest
    // is shared by reference and outlives the threads.
    for (int t = 0; t < kEditors; ++t)
      editors.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // The callback gets the list as read under the lock and changes it in place. Returning
          // an empty Error lets the changed list be stored.
          auto r = boxes[t]->EditRules(ctx, [&](std::vector<types::RuleStruct>& rules) {
            types::RuleStruct rule;
            rule.Name = std::to_string(t) + "-" + std::to_string(i);
            rules.push_back(rule);
            return orvo::Error();
          });
          if (!r) ++failed;
        }
      });
  }
  EXPECT_EQ(failed, 0);
  auto rules = boxes[0]->GetParsedRules(ctx);
  ASSERT_TRUE(rules);
  Names got, want;
  for (const auto& r : *rules) got.push_back(r->Name);
  for (int t = 0; t < kEditors; ++t)
    for (int i = 0; i < kEach; ++i) want.push_back(std::to_string(t) + "-" + std::to_string(i));
  // How the threads interleave is not fixed, so both lists are sorted and only their contents are
  // compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // The callback empties the list before it fails, so storing despite the error would show at
  // once. Another opening of the mailbox must still read 24 rules.
  auto refused = boxes[1]->EditRules(ctx, [](std::vector<types::RuleStruct>& rules) {
    rules.clear();
    return orvo::NewError("refused");
  });
  EXPECT_FALSE(refused);
  EXPECT_EQ(boxes[2]->GetParsedRules(ctx).value().size(), want.size());
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
