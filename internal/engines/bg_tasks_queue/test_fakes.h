// In-process mail storage, folder and user-directory plugins for the tests
// of the background tasks: they record what they are asked and answer as the
// test sets them up.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/settings.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/plugins/userdb/settings.h"
#include "internal/types/imap.h"

namespace orvo::engines::bg_tasks_queue::testing {

using common::Context;

inline orvo::Error NotUsed() { return orvo::NewError("not used by the background tasks"); }

// What the calls of the fakes leave behind, one line per call.
class Journal {
 public:
  // Callable from any thread. All waiters are woken, because several may be waiting for different
  // lines and each has to check for its own.
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Returns a copy made under the lock, so the caller can go through it while other threads keep
  // adding lines.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Returns once a line equal to line was added: true, or false (and the
  // test fails) when none came within the limit.
  bool Await(const std::string& line,
             std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    // The search covers the whole journal, so a line added before this call counts and Await
    // returns at once. To wait for a second, equal line, call Clear first.
    std::unique_lock lk(mu_);
    // The condition is checked before the first sleep and again after each wake-up, always with
    // the lock held, so a line added just before waiting is not missed.
    bool came = cv_.wait_for(lk, limit, [&] {
      for (const auto& l : lines_)
        if (l == line) return true;
      return false;
    });
    // ADD_FAILURE marks the test as failed but does not leave it, so a caller that cannot go on
    // without the line has to look at the result.
    if (!came) ADD_FAILURE() << "no line \"" << line << "\" came";
    return came;
  }
  // Waiters are not woken, as removing lines can never satisfy them.
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  // Guards lines_, and is the mutex that cv_ waits with.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// One mailbox: its folders and how many messages each deleted folder still
// holds marked deleted.
struct Mailbox {
  // Guards the fields below. It is separate from the storage's mutex, which covers the table of
  // mailboxes but not their contents, so a test that changes a mailbox while tasks run has to hold
  // this one.
  std::mutex mu;
  // Answered as it stands by ListFolders. RemoveDeletedFolder does not take names out, so a
  // removed folder stays listed until the test changes this.
  std::vector<std::string> folders;
  // Keyed by folder name; a folder without an entry counts as 0. Removing messages does not lower
  // the numbers: with 3 set for a folder, the count is still 3 after RemoveDeletedMessages, until
  // the test changes it.
  std::map<std::string, int> deletedLeft;
  int movedToRecovery = 0;  // what CheckBatchAndMoveMsgsToRecovery answers
};

// Only Close succeeds here; the other calls return the NotUsed error. Nothing is journalled.
class FakeSubscription : public types::ImapSubscription {
 public:
  orvo::Error Close(const Context&) override { return {}; }
  orvo::Error Subscribe(const Context&, const std::string&) override { return NotUsed(); }
  orvo::Result<std::vector<std::string>> Subscribed(const Context&) override {
    return Fail(NotUsed());
  }
  orvo::Error Unsubscribe(const Context&, const std::string&) override { return NotUsed(); }
};

// One folder as seen by the tasks: a name on top of a shared Mailbox. Objects for the same mailbox
// see the same counts and folder list, whatever their names.
class FakeFolder : public types::ImapFolder {
 public:
  // The journal is kept by reference, so its owner must outlive the folder. The mailbox is
  // co-owned and has no such condition.
  FakeFolder(std::shared_ptr<Mailbox> box, std::string name, Journal& journal)
      : box_(std::move(box)), name_(std::move(name)), journal_(journal) {}

  orvo::Result<int> CheckBatchAndMoveMsgsToRecovery(
      const Context&, const std::vector<std::uint64_t>& ids) override {
    // For folder INBOX and ids 4 and 7 the line is "recover INBOX 4,7". Without ids it ends in a
    // space after the name, which a test has to include since Await compares whole lines.
    journal_.Add(fmt::format("recover {} {}", name_, fmt::join(ids, ",")));
    // Taken only after the journal call has returned, so the two locks are never held together.
    std::lock_guard lk(box_->mu);
    // The same preset number for every call, not derived from the ids passed in.
    return box_->movedToRecovery;
  }
  orvo::Error RemoveDeletedMessages(const Context&,
                                    const std::vector<std::uint64_t>& ids) override {
    // The call is only recorded: no message exists to be removed, and deletedLeft keeps its value.
    journal_.Add(fmt::format("remove messages {} {}", name_, fmt::join(ids, ",")));
    return {};
  }
  orvo::Result<int> GetDeletedFolderMessagesCount(const Context&,
                                                  const std::string& folder) override {
    std::lock_guard lk(box_->mu);
    // Indexing inserts a 0 for an unknown folder, so even this query may write to the map and
    // needs the lock.
    return box_->deletedLeft[folder];
  }
  orvo::Error RemoveDeletedFolder(const Context&, const std::string& folder) override {
    // Names the folder passed in, not the one this object stands for. The mailbox's folder list
    // and counts are left alone.
    journal_.Add("remove folder " + folder);
    return {};
  }
  orvo::Result<std::vector<std::string>> ListFolders(const Context&) override {
    std::lock_guard lk(box_->mu);
    return box_->folders;
  }
  orvo::Result<std::shared_ptr<ImapFolder>> GetFolder(const Context&,
                                                      const std::string& name) override {
    // Succeeds for any name, even one missing from the mailbox's folder list. The new object
    // shares this one's mailbox and journal.
    return std::make_shared<FakeFolder>(box_, name, journal_);
  }
  orvo::Result<std::shared_ptr<types::ImapSubscription>> GetSubscription(const Context&) override {
    return std::make_shared<FakeSubscription>();
  }
  // Accepted but not remembered: IsReadOnly goes on answering false.
  orvo::Error SetReadOnly(const Context&, bool) override { return {}; }
  // This and the next four answers are fixed and describe an empty mailbox: no messages, none
  // unseen or recent, and 1 as the next UID. They do not depend on the Mailbox.
  orvo::Result<std::uint64_t> GetUidValidity(const Context&) override { return 1; }
  orvo::Result<std::uint64_t> GetCurrentMsgCount(const Context&) override { return 0; }
  orvo::Result<std::uint64_t> GetUidNext(const Context&) override { return 1; }
  orvo::Result<std::uint64_t> GetFirstUnseenNum(const Context&) override { return 0; }
  orvo::Result<std::uint64_t> CheckRecent(const Context&, bool) override { return 0; }
  orvo::Error Close(const Context&) override {
    // Lets a test check that an opened folder was closed. Nothing is marked as closed, so a second
    // Close adds a second line.
    journal_.Add("close " + name_);
    return {};
  }
  std::string GetName() override { return name_; }

  // Not asked by the background tasks.
  orvo::Error AddFolder(const Context&, const std::string&) override { return NotUsed(); }
  orvo::Result<std::string> AddMsg(const Context&, std::shared_ptr<types::MessageReaderWriter>,
                                   std::chrono::system_clock::time_point) override {
    return Fail(NotUsed());
  }
  orvo::Result<int> CheckAllAndMoveMsgsToRecovery(const Context&) override {
    return Fail(NotUsed());
  }
  orvo::Error CopyTo(const Context&, const std::string&, int, int, int, std::shared_ptr<ImapFolder>,
                     bool) override {
    return NotUsed();
  }
  orvo::Result<std::vector<std::string>> ExistingFlags(const Context&) override {
    return Fail(NotUsed());
  }
  orvo::Result<std::vector<std::uint64_t>> ExpungeReturnNums(const Context&) override {
    return Fail(NotUsed());
  }
  orvo::Result<types::ImapFetchIter> GetFetchIter(const Context&, const std::string&,
                                                  const std::string&, bool) override {
    return Fail(NotUsed());
  }
  orvo::Result<std::map<std::string, std::string>> GetIMAPDefaultFolders(const Context&) override {
    return Fail(NotUsed());
  }
  orvo::Result<std::vector<std::shared_ptr<types::RuleStruct>>> GetParsedRules(
      const Context&) override {
    return Fail(NotUsed());
  }
  orvo::Result<std::shared_ptr<types::MessageReaderWriter>> GetReaderWriterForNewMessage(
      const Context&) override {
    return Fail(NotUsed());
  }
  orvo::Result<types::ImapSearchIter> GetSearchIter(const Context&, const std::string&,
                                                    bool) override {
    return Fail(NotUsed());
  }
  orvo::Result<types::ImapStoreFlagsIter> GetStoreIter(const Context&, const std::string&,
                                                       const std::string&, const std::string&, bool,
                                                       bool) override {
    return Fail(NotUsed());
  }
  orvo::Result<std::vector<std::string>> GetSystemFolders(const Context&) override {
    return Fail(NotUsed());
  }
  orvo::Result<std::uint64_t> GetUnseenCount(const Context&) override { return Fail(NotUsed()); }
  orvo::Result<std::map<std::string, std::uint64_t>> GetUnseenCounts(
      const Context&, const std::vector<std::string>&) override {
    return Fail(NotUsed());
  }
  orvo::Result<int> GetUsage(const Context&) override { return Fail(NotUsed()); }
  // A plain bool cannot carry the NotUsed error, so this, IsRecovery and Shared answer false
  // instead.
  bool IsReadOnly() override { return false; }
  bool IsRecovery() override { return false; }
  orvo::Result<std::vector<std::string>> ListVisibleFolders(const Context&) override {
    return Fail(NotUsed());
  }
  orvo::Error RemoveFolder(const Context&, const std::string&, bool) override { return NotUsed(); }
  orvo::Error RenameFolder(const Context&, const std::string&, const std::string&) override {
    return NotUsed();
  }
  orvo::Error SaveRules(const Context&,
                        const std::vector<std::shared_ptr<types::RuleStruct>>&) override {
    return NotUsed();
  }
  bool Shared() override { return false; }
  orvo::Result<std::vector<std::int64_t>> ZarnFindMessagesUIds(const Context&,
                                                               const std::vector<std::int64_t>&,
                                                               const std::string&) override {
    return Fail(NotUsed());
  }
  orvo::Result<std::shared_ptr<types::zarn::MailboxMailContent>> ZarnGetMail(
      const Context&, std::int64_t) override {
    return Fail(NotUsed());
  }
  orvo::Result<Attachment> ZarnGetMailAttachment(const Context&, std::int64_t,
                                                 const std::vector<int>&) override {
    return Fail(NotUsed());
  }
  orvo::Result<MailsPage> ZarnGetMails(const Context&, const std::string&, const std::string&,
                                       const types::zarn::MailboxSort&,
                                       const types::zarn::MailboxPagination&) override {
    return Fail(NotUsed());
  }

 private:
  // Shared ownership keeps the state alive for an open folder even after the storage's table has
  // dropped or replaced the mailbox.
  std::shared_ptr<Mailbox> box_;
  std::string name_;
  Journal& journal_;
};

inline constexpr const char* kStorageName = "fakeStorage";
inline constexpr const char* kUserDBName = "fakeUserDB";

// The storage facets the background tasks use.
class FakeStorage : public plugins::base::Plugin,
                    public plugins::mailstorage::Inboxes,
                    public plugins::mailstorage::Mailboxes,
                    public plugins::mailstorage::StorageSettings,
                    public plugins::mailstorage::Counters,
                    public plugins::mailstorage::Renames,
                    public plugins::mailstorage::StorageMoves,
                    public plugins::mailstorage::MailboxDeletion {
 public:
  // Has its own lock, so it is used without holding mu. Folders from GetInbox refer to it, which
  // is why the storage must outlive them.
  Journal journal;
  // Guards mailboxes, fail and notReady, but not onDailyReset.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Mailbox>> mailboxes;  // by address
  // The key is the method name, such as "RenameMailbox". Only methods that call Failure look here,
  // and an entry keeps failing them until the test removes it.
  std::map<std::string, orvo::Error> fail;                    // by operation
  std::set<std::string> notReady;                             // domains
  // Called inside ResetDailySentMsgCount when set.
  std::function<void()> onDailyReset;

  // Gives the error set up for op, or an empty Error, which means success. It locks mu, which is
  // not recursive, so callers must not already hold it.
  orvo::Error Failure(const std::string& op) {
    std::lock_guard lk(mu);
    auto it = fail.find(op);
    return it == fail.end() ? orvo::Error() : it->second;
  }

  Result<std::string> GetDesc(const Context&) override { return std::string("fake storage"); }
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override {
    return std::make_shared<plugins::mailstorage::StorageParams>();
  }
  Result<std::string> GetName(const Context&) override { return std::string(kStorageName); }
  Result<int64_t> GetPType(const Context&) override { return plugins::base::TypeMailStorage; }
  bool Init(const Context&) override { return true; }

  orvo::Result<bool> IsMailboxArchived(const Context&, const std::string&,
                                       const std::string&) override {
    return Fail(NotUsed());
  }
  orvo::Error SetMailboxArchived(const Context&, const std::string&, const std::string&,
                                 bool) override {
    return NotUsed();
  }
  std::string GetPrefix(const std::string& s) override { return s; }
  orvo::Error PrepareInbox(const Context&, const std::string&, const std::string&) override {
    return NotUsed();
  }
  orvo::Error CheckSettings(const Context&,
                            const std::shared_ptr<common::jsoncodec::Codable>&) override {
    return NotUsed();
  }
  orvo::Result<std::int64_t> GetDefaultQuota(const std::string&) override {
    return Fail(NotUsed());
  }
  orvo::Result<std::string> GetHost(const std::string&) override { return Fail(NotUsed()); }
  orvo::Result<std::shared_ptr<types::SmartHost>> GetSmartHost(const std::string&) override {
    return Fail(NotUsed());
  }
  orvo::Result<std::int64_t> GetTrashAdditionalQuota(const std::string&) override {
    return Fail(NotUsed());
  }
  orvo::Error IncDailySentMsgCount(const Context&, const std::string&, const std::string&,
                                   std::int64_t, std::int64_t) override {
    return NotUsed();
  }
  orvo::Result<std::int64_t> GetInternalDailySentMsgCount(const Context&, const std::string&,
                                                          const std::string&) override {
    return Fail(NotUsed());
  }
  orvo::Result<std::int64_t> GetExternalDailySentMsgCount(const Context&, const std::string&,
                                                          const std::string&) override {
    return Fail(NotUsed());
  }
  orvo::Error PrepareChangeStorage(const Context&, const std::string&, const std::string&,
                                   const std::string&) override {
    return NotUsed();
  }
  orvo::Result<plugins::settingsdb::TaskWithProgressInfo> GetChangeStorageInfo(
      const Context&, const std::string&, const std::string&) override {
    return Fail(NotUsed());
  }
  orvo::Error DeleteMailbox(const Context&, const std::string&, const std::string&) override {
    return NotUsed();
  }

  orvo::Error ClearRecovery(const Context&, const std::string& domain,
                            const std::string& email) override {
    // Recorded before the outcome is looked up, here and in the operations below, so failed
    // attempts leave a line too and retries can be counted.
    journal.Add("ClearRecovery " + domain + " " + email);
    return Failure("ClearRecovery");
  }
  orvo::Error RenameMailbox(const Context&, const std::string& domain, const std::string& oldEmail,
                            const std::string& newEmail) override {
    journal.Add("RenameMailbox " + domain + " " + oldEmail + " " + newEmail);
    return Failure("RenameMailbox");
  }
  orvo::Error RenameDomain(const Context&, const std::string& oldDomain,
                           const std::string& newDomain,
                           const std::function<orvo::Error()>& finish) override {
    journal.Add("RenameDomain " + oldDomain + " " + newDomain);
    // With an error set up, finish is not called, so a test can tell a failed rename from one
    // whose final step ran.
    if (auto err = Failure("RenameDomain")) return err;
    // Runs on the caller's thread with mu released, so finish may call back into this storage. Its
    // error becomes the result of the rename.
    return finish();
  }
  orvo::Error StartChangeStorage(const Context&, const std::string& domain,
                                 const std::string& email, const std::string& newAccessKey,
                                 bool dropOnError) override {
    // The flag is written as the word true or false, which an expected line has to match.
    journal.Add(
        fmt::format("StartChangeStorage {} {} {} {}", domain, email, newAccessKey, dropOnError));
    return Failure("StartChangeStorage");
  }
  orvo::Error DropChangeStorage(const Context&, const std::string& domain,
                                const std::string& email) override {
    journal.Add("DropChangeStorage " + domain + " " + email);
    return Failure("DropChangeStorage");
  }
  bool StorageNotReady(const Context&, const std::string& domain) override {
    std::lock_guard lk(mu);
    // Queries like this one leave no journal line, so polling does not clutter what a test
    // compares.
    return notReady.contains(domain);
  }
  orvo::Error ResetDailySentMsgCount(const Context&, const std::string& domain) override {
    journal.Add("ResetDailySentMsgCount " + domain);
    // The line is already in the journal, so a test can await it and know the call is under way
    // while the hook holds it up. The hook runs without mu and before Failure, so an error it sets
    // affects this very call. It is read without a lock and should be set before the tasks start.
    if (onDailyReset) onDailyReset();
    return Failure("ResetDailySentMsgCount");
  }
  void ResetStorageConns(const std::string& domain) override {
    journal.Add("ResetStorageConns " + domain);
  }
  orvo::Result<std::shared_ptr<types::ImapFolder>> GetInbox(const Context&,
                                                            const std::string& domain,
                                                            const std::string& lp) override {
    std::lock_guard lk(mu);
    // The key is rebuilt from the local part and the domain and must equal the string given to
    // AddMailbox, including letter case.
    auto it = mailboxes.find(lp + "@" + domain);
    if (it == mailboxes.end()) return Fail(orvo::NewError("no such mailbox"));
    return std::make_shared<FakeFolder>(it->second, "INBOX", journal);
  }

  // Returns the mailbox so the test can set its counts and answers later. Adding the same address
  // again replaces the entry; folders already opened keep the earlier mailbox.
  std::shared_ptr<Mailbox> AddMailbox(const std::string& email,
                                      std::vector<std::string> folders = {}) {
    auto box = std::make_shared<Mailbox>();
    // No need for the mailbox's own lock yet: other threads can reach it only once it is in the
    // table.
    box->folders = std::move(folders);
    std::lock_guard lk(mu);
    mailboxes[email] = box;
    return box;
  }
};

// Supports a single real operation, the domain rename. Because its journal is separate, the order
// of its calls relative to those of FakeStorage cannot be read from the lines.
class FakeUserDB : public plugins::userdb::TasksPlugin {
 public:
  Journal journal;
  std::mutex mu;
  // Errors are chosen by source here, so one source can fail while others succeed in the same
  // rename. Guarded by mu.
  std::map<std::string, orvo::Error> failFor;  // by source id

  Result<std::string> GetDesc(const Context&) override { return std::string("fake user db"); }
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override {
    return std::make_shared<plugins::userdb::ConnParams>();
  }
  Result<std::string> GetName(const Context&) override { return std::string(kUserDBName); }
  Result<int64_t> GetPType(const Context&) override { return plugins::base::TypeUserDB; }
  bool Init(const Context&) override { return true; }
  orvo::Error RenameDomain(const Context&, const std::string& sourceID,
                           const std::string& oldDomain, const std::string& newDomain) override {
    journal.Add("RenameDomain " + sourceID + " " + oldDomain + " " + newDomain);
    std::lock_guard lk(mu);
    auto it = failFor.find(sourceID);
    // A source without an entry succeeds; one with an entry fails on every call until the test
    // removes it.
    return it == failFor.end() ? orvo::Error() : it->second;
  }
};

}  // namespace orvo::engines::bg_tasks_queue::testing
