// What the calendar and address-book store tests stand on: a fresh settings
// database and mail storage of one domain and a user directory that knows
// groups and a global address list; for the calendar store also a queue for
// the mail it sends and the CalDAV store over them, with calendars made and
// objects stored through it.
#pragma once

#include <gtest/gtest.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/web/dav/caldav/backend.h"
#include "internal/engines/web/dav/webdav/internal/elements.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/services_fixture.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"
#include "internal/plugins/smtpqueue/pgsql/test_support.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/plugins/userdb/settings.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/errors.h"

namespace orvo::engines::web::dav::caldav::storetest {

namespace ical = common::ical;
namespace trace = common::trace;
namespace pgsql2 = plugins::mailstorage::pgsql2;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace sdb = plugins::settingsdb;
using namespace std::chrono_literals;
using Items = std::vector<std::string>;

// Groups by address, members by group and the global address list; nothing
// else is asked of it.
class Directory : public plugins::userdb::Groups, public plugins::userdb::AddressList {
 public:
  orvo::Result<std::string> GetDesc(const Context&) override { return "directory"; }
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override { return nullptr; }
  orvo::Result<std::string> GetName(const Context&) override { return "testDirectory"; }
  orvo::Result<int64_t> GetPType(const Context&) override { return plugins::base::TypeUserDB; }
  bool Init(const Context&) override { return true; }
  // An unknown group is an empty list, not an error. The domain arguments are ignored throughout,
  // so the maps hold for whichever domain is asked about.
  orvo::Result<Items> GetGroupMembers(const Context&, const std::string&,
                                      const std::string& group) override {
    auto it = members.find(group);
    return it == members.end() ? Items{} : it->second;
  }
  orvo::Result<Items> GetGroupEmailList(const Context&, const std::string&) override {
    // An error rather than an empty list, so code that starts to call this does not get a
    // plausible answer by accident.
    return Fail(orvo::NewError("not asked"));
  }
  orvo::Result<Items> GetGroupNameList(const Context&, const std::string&) override {
    return Fail(orvo::NewError("not asked"));
  }
  orvo::Result<Items> GetUserGroups(const Context&, const std::string&,
                                    const std::string& email) override {
    auto it = groups.find(email);
    return it == groups.end() ? Items{} : it->second;
  }
  orvo::Result<bool> UserIsMemberOfGroup(const Context&, const std::string&, const std::string&,
                                         const std::string&) override {
    return Fail(orvo::NewError("not asked"));
  }
  orvo::Result<std::vector<std::shared_ptr<types::GALObjectInfo>>> GetGALAllObjectsInfos(
      const Context&, const std::string&) override {
    return gal;
  }
  // An address not in the list is a success holding a null pointer, so callers must test both the
  // result and the pointer. The comparison is exact, case included.
  orvo::Result<std::shared_ptr<types::GALObjectInfo>> GetGALObjectInfo(
      const Context&, const std::string&, const std::string& email) override {
    for (const auto& e : gal)
      if (e->Email == email) return e;
    return std::shared_ptr<types::GALObjectInfo>();
  }
  // Keyed by user address for groups and by group for members. The two are independent: a test
  // that needs both directions must fill both.
  std::map<std::string, Items> groups;
  std::map<std::string, Items> members;
  std::vector<std::shared_ptr<types::GALObjectInfo>> gal;
};

constexpr const char* kDomain = "example.org";

// Builds the request context of a signed-in user from the background context, so it is not tied to
// the fixture's root and is not ended by its cancel.
inline Context As(const std::string& user) {
  Context ctx = common::WithValue(Context::Background(), "user", user);
  ctx = common::WithValue(ctx, "master_user", std::string());
  return common::WithValue(ctx, "domain", std::string(kDomain));
}

// Turns an error into the HTTP status a test can compare: 0 for no error, 412 for a failed tag
// condition, the error's own code if it carries one, and 500 for the rest.
inline int Status(const orvo::Error& err) {
  if (!err) return 0;
  if (trace::Is(err, types::EtagError)) return 412;
  if (const auto* h = trace::As<webdav::internal::HTTPError>(err)) return h->Code;
  return 500;
}

// Without other arguments the event lasts one hour, 10:00 to 11:00 UTC. The texts start and end
// are whole property lines without a line break, as it is added here; extra goes in just before
// END:VEVENT and must bring its own "\r\n" after each line.
inline std::string Event(const std::string& uid, const std::string& extra = "",
                         const std::string& start = "DTSTART:20270105T100000Z",
                         const std::string& end = "DTEND:20270105T110000Z") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\n" + start + "\r\n" + end + "\r\nSUMMARY:Meeting\r\n" + extra +
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The domain's storage and directory, put in place for one test.
class DomainFixture : public ::testing::Test {
 protected:
  // The order matters: the settings are set up before entries are appended to them, and the
  // settings database, the plugin pool and the storage entry are in place before the storage is
  // started at the end.
  void SetUp() override {
    settings_v2::Init();
    settingsDb = sdb::pgsql::testing::OpenFresh(ctx);
    sdb::Settings.store(settingsDb.plugin);
    auto cfg = common::dbi::pgtest::NewDatabase();
    ASSERT_TRUE(cfg) << cfg.error().Text();
    auto pool = plugins::pool::NewPluginPool();
    // Set returns an error value, so false means it worked.
    ASSERT_FALSE(
        pool->Set(std::string(pgsql2::PluginName), plugins::base::TypeMailStorage, storage));
    ASSERT_FALSE(pool->Set("testDirectory", plugins::base::TypeUserDB, directory));
    // The pool is global to the process; the previous one is kept so that TearDown can put it
    // back.
    saved = plugins::pool::Pool.exchange(pool);
    settings_v2::S->System.MailStorages.Append(kDomain, pgsql2::EntryOn(*cfg, kDomain));
    auto udb = std::make_shared<plugins::userdb::ConnParams>();
    udb->PluginName = "testDirectory";
    udb->SourceID = "src";
    udb->MailDomain = kDomain;
    udb->UseInGal = true;
    settings_v2::S->System.UserDBProviders.Append(udb->SourceID, udb);
    // The storage runs under root, which TearDown cancels.
    ASSERT_TRUE(storage->Init(root));
    // Only this direction is filled; members stays empty, so asking for the members of "team"
    // gives nobody until a test adds them.
    directory->groups["alice@example.org"] = {"team"};
  }
  void TearDown() override {
    // Restoring the old pool comes first, so later lookups no longer reach this test's plugins
    // while they are being taken down.
    plugins::pool::Pool.store(saved);
    storage.reset();
    cancel();
    sdb::Settings.store(nullptr);
    settings_v2::Init();
  }

  Context ctx = Context::Background();
  // root and cancel are references into this pair, and the pair is made from ctx. Members are
  // initialised in the order they are declared, so these must stay in this order.
  std::pair<Context, common::CancelFunc> rootPair = common::WithCancel(ctx);
  Context& root = rootPair.first;
  common::CancelFunc& cancel = rootPair.second;
  sdb::pgsql::testing::Opened settingsDb;
  std::shared_ptr<pgsql2::pgStorage> storage = pgsql2::GetPlugin();
  std::shared_ptr<Directory> directory = std::make_shared<Directory>();
  std::shared_ptr<plugins::pool::PluginEngine> saved;
};

class StoreFixture : public DomainFixture {
 protected:
  void SetUp() override {
    DomainFixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function. Without this check the
    // set-up would go on with a storage that may not have started.
    if (HasFatalFailure()) return;
    // Invitations and notices go to a queue of their own.
    settings_v2::S->Srv.ServerName.Set("mx.example.org");
    queue = plugins::smtpqueue::pgsql::testing::OpenFresh(ctx);
    ASSERT_TRUE(queue.plugin);
    // Published globally, because that is where code under test finds the queue; TearDown clears
    // it again.
    plugins::smtpqueue::Queue.store(queue.plugin);
  }
  void TearDown() override {
    // The global pointer is cleared before the queue is closed, so nothing can pick up a closed
    // queue from it.
    plugins::smtpqueue::Queue.store(nullptr);
    // The plugin may be null when SetUp stopped early.
    if (queue.plugin) std::ignore = queue.plugin->Close(ctx);
    DomainFixture::TearDown();
  }

  // Adding a calendar returns only an error, so the id is found by listing the owner's calendars
  // and matching the name. Names should therefore be unique per owner within a test. If nothing
  // matches, the test is marked as failed and 0 is returned, but it runs on.
  std::int64_t NewCalendar(const std::string& owner, const std::string& name,
                           bool freebusy = true) {
    auto err =
        storage->AddUserCalendar(ctx, kDomain, owner, name, 0, 0, freebusy, "#007bff", false);
    EXPECT_FALSE(err) << err.Text();
    auto page = storage->GetUserCalendars(ctx, kDomain, owner, {});
    EXPECT_TRUE(page) << page.error().Text();
    if (page)
      for (const auto& c : page->Items)
        if (c.Name == name) return c.Id;
    ADD_FAILURE() << "no calendar " << name;
    return 0;
  }
  // ASSERT leaves only this helper; the calling test goes on after a failure unless it checks for
  // one.
  void Share(std::int64_t id, const std::string& to, const std::string& perm, bool group = false) {
    auto err = storage->AddCalendarAccess(ctx, kDomain, id, to, perm, group);
    ASSERT_FALSE(err) << err.Text();
  }
  // The status of a PUT of the text, and the stored path on success.
  std::pair<int, std::string> Put(const std::string& user, const std::string& path,
                                  const std::string& text, const std::string& ifMatch = "",
                                  const std::string& ifNoneMatch = "") {
    auto cal = ical::Read(text);
    EXPECT_TRUE(cal) << cal.error().Text();
    proto::PutCalendarObjectOptions opts;
    opts.IfMatch.Value = ifMatch;
    opts.IfNoneMatch.Value = ifNoneMatch;
    // The request runs as the given user, who need not own the calendar, so shared access can be
    // tried with the same helper.
    auto r = backend.PutCalendarObject(As(user), path, *cal, opts);
    // A status of 0 means success. Otherwise the second part holds the error text instead of a
    // path.
    return r ? std::pair{0, *r} : std::pair{Status(r.error()), r.error().Text()};
  }

  plugins::smtpqueue::pgsql::testing::Fresh queue;
  Backend backend;
};

}  // namespace orvo::engines::web::dav::caldav::storetest
