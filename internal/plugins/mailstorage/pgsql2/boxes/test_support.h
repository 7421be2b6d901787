// Test support for the folder object: the two-database test domain of the
// statement tests, a user directory whose groups the test sets, and
// folder objects over the test's pools.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/plugins/base/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"
#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/plugins/userdb/settings.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes::testing {

using Items = std::vector<std::string>;

// Groups by address; the other questions are not asked of it here.
class Directory : public userdb::Groups {
 public:
  // Name and type here match the key SetUp registers the plugin under and the PluginName of its
  // connection settings.
  orvo::Result<std::string> GetDesc(const common::Context&) override { return "directory"; }
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override { return nullptr; }
  orvo::Result<std::string> GetName(const common::Context&) override { return "testDirectory"; }
  orvo::Result<int64_t> GetPType(const common::Context&) override { return base::TypeUserDB; }
  bool Init(const common::Context&) override { return true; }
  orvo::Result<Items> GetGroupMembers(const common::Context&, const std::string&,
                                      const std::string&) override {
    // An error rather than an empty list makes a test notice when the folder code starts to ask
    // this question.
    return Fail(orvo::NewError("not asked"));
  }
  orvo::Result<Items> GetGroupEmailList(const common::Context&, const std::string&) override {
    return Fail(orvo::NewError("not asked"));
  }
  orvo::Result<Items> GetGroupNameList(const common::Context&, const std::string&) override {
    return Fail(orvo::NewError("not asked"));
  }
  orvo::Result<Items> GetUserGroups(const common::Context&, const std::string&,
                                    const std::string& email) override {
    // An address the test gave no groups is a member of none: the answer is an empty list, not an
    // error.
    auto it = groups.find(email);
    return it == groups.end() ? Items{} : it->second;
  }
  orvo::Result<bool> UserIsMemberOfGroup(const common::Context&, const std::string&,
                                         const std::string&, const std::string&) override {
    return Fail(orvo::NewError("not asked"));
  }
  std::map<std::string, Items> groups;
};

// Puts the directory into the process-wide plugin pool for the length of one test. Tests get an
// inbox from Inbox, open folders below it with Open and fill them with Append.
class FolderTest : public sql::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fresh pool that holds only the directory, so the test does not depend on plugins
    // registered elsewhere.
    auto pool = plugins::pool::NewPluginPool();
    ASSERT_FALSE(pool->Set("testDirectory", base::TypeUserDB, directory));
    // The pool is global state: the former one is kept so that TearDown can put it back for the
    // tests that follow.
    saved = plugins::pool::Pool.exchange(pool);
    auto udb = std::make_shared<userdb::ConnParams>();
    udb->PluginName = "testDirectory";
    udb->SourceID = "src";
    udb->MailDomain = kDomain;
    settings_v2::S->System.UserDBProviders.Append(udb->SourceID, udb);
    // The base fixture keeps ownership of pools. The empty deleter lets the folder functions take
    // a shared_ptr without deleting the object a second time.
    shared = std::shared_ptr<pool::Pool>(pools.get(), [](pool::Pool*) {});
  }
  // The reverse of SetUp: the global pool is restored and the borrowed pointer dropped before the
  // base fixture takes down what it points to.
  void TearDown() override {
    plugins::pool::Pool.store(saved);
    shared.reset();
    StoreTest::TearDown();
  }
  // A failure is recorded and gives nullptr, since ASSERT cannot be used in a function that
  // returns a value. Callers therefore assert the result before they use it.
  std::shared_ptr<Folder> Inbox(const std::string& address, bool prepared = false) {
    auto f = GetInbox(ctx, shared, "plugins|2|pgStorage", kDomain, address,
                      tools::GetPrefix(address), prepared);
    EXPECT_TRUE(f) << f.error().Text();
    return f ? *f : nullptr;
  }
  std::shared_ptr<types::ImapFolder> Open(Folder& inbox, const std::string& name) {
    auto f = inbox.GetFolder(ctx, name);
    EXPECT_TRUE(f) << f.error().Text();
    return f ? *f : nullptr;
  }
  // Appends a message with the flags and the internal date (Unix seconds).
  void Append(types::ImapFolder& f, const std::string& bytes, std::vector<std::string> flags = {},
              std::int64_t date = 1700000000) {
    auto rw = common::helpers::NewBytesReaderWriter(bytes);
    rw->SetFlags(std::move(flags));
    auto r = f.AddMsg(ctx, rw, std::chrono::system_clock::time_point(std::chrono::seconds(date)));
    // ASSERT leaves only this helper; the calling test goes on after the failure.
    ASSERT_TRUE(r) << r.error().Text();
  }
  static std::string Message(const std::string& messageId, const std::string& subject = "hi") {
    std::string m = "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject + "\r\n";
    // An empty messageId leaves the header out altogether, which gives a message without a
    // Message-ID.
    if (!messageId.empty()) m += "Message-ID: " + messageId + "\r\n";
    return m + "\r\nbody\r\n";
  }

  // Shared with the plugin pool, so groups a test sets here are seen by the folder code at once.
  std::shared_ptr<Directory> directory = std::make_shared<Directory>();
  std::shared_ptr<pool::Pool> shared;
  std::shared_ptr<plugins::pool::PluginEngine> saved;
};

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes::testing
