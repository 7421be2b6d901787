// For the tests of the login policies and of the protocols that use them: a
// user directory whose accounts and groups are tables, and a mail storage
// whose CIDR pools are a table, registered in a plugin pool of the test's
// own for the mail domains it names.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/util/cidr.h"
#include "internal/engines/mail/extensions/cidr_access/cidr_access.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/settings.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/plugins/userdb/settings.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/plugin_stand_ins.h"

namespace orvo::engines::mail::extensions::cidr_access::testing {

using common::Context;
using Items = std::vector<std::string>;

using testsupport::Named;

// Passwords and groups by address; an address beginning "broken@" makes
// the directory fail.
class Directory : public testsupport::DirectoryStandIn {
 public:
  using DirectoryStandIn::DirectoryStandIn;
  orvo::Result<plugins::userdb::AuthResult> Auth(const Context&, const std::string&,
                                                 const std::string& email,
                                                 const std::string& password, bool) override {
    auto it = passwords.find(email);
    return plugins::userdb::AuthResult{it != passwords.end() && it->second == password, false};
  }
  orvo::Result<std::string> UserByEmail(const Context&, const std::string&,
                                        const std::string& email) override {
    if (!passwords.contains(email)) return Fail(orvo::NewError("no user with this email"));
    return email;
  }
  orvo::Result<Items> GetUserGroups(const Context&, const std::string&,
                                    const std::string& email) override {
    if (email.starts_with("broken@")) return Fail(orvo::NewError("directory down"));
    auto it = groups.find(email);
    return it == groups.end() ? Items{} : it->second;
  }
  std::map<std::string, std::string> passwords;
  std::map<std::string, Items> groups;
};

// The calendar operations of a storage, every one refused; whether the
// groupware features count is left to the storage.
class RefusedCalendars : public plugins::mailstorage::Calendars {
 public:
  using Time = plugins::mailstorage::Time;
  template <class T>
  using Page = plugins::mailstorage::Page<T>;

  orvo::Error AddUserCalendar(const Context&, const std::string&, const std::string&,
                              const std::string&, std::int64_t, std::int64_t, bool,
                              const std::string&, bool) override {
    return orvo::NewError("not used");
  }
  orvo::Result<types::Calendar> GetCalendar(const Context&, const std::string&,
                                            std::int64_t) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Result<std::shared_ptr<types::Calendar>> GetUserCalendar(const Context&, const std::string&,
                                                                 const std::string&,
                                                                 std::int64_t) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Result<Page<types::Calendar>> GetUserCalendars(const Context&, const std::string&,
                                                       const std::string&,
                                                       const types::Pagination&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Error UpdateUserCalendar(const Context&, const std::string&, const std::string&,
                                 const types::Calendar&) override {
    return orvo::NewError("not used");
  }
  orvo::Error DeleteUserCalendar(const Context&, const std::string&, const std::string&,
                                 std::optional<std::int64_t>, const types::Pagination&) override {
    return orvo::NewError("not used");
  }
  orvo::Error UpdateCalendarCtag(const Context&, const std::string&, std::int64_t) override {
    return orvo::NewError("not used");
  }
  orvo::Error AddCalendarAccess(const Context&, const std::string&, std::int64_t,
                                const std::string&, const std::string&, bool) override {
    return orvo::NewError("not used");
  }
  orvo::Result<Page<types::CalendarAccess>> GetCalendarAccess(const Context&, const std::string&,
                                                              std::int64_t, bool, bool,
                                                              const types::Pagination&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Error UpdateCalendarAccess(const Context&, const std::string&, std::int64_t,
                                   const std::string&, bool, const std::string&) override {
    return orvo::NewError("not used");
  }
  orvo::Result<std::vector<std::string>> DeleteCalendarAccess(const Context&, const std::string&,
                                                              std::int64_t, const std::string&,
                                                              bool,
                                                              const types::Pagination&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Error DeleteAllSharedAccessForUserCalendars(const Context&, const std::string&,
                                                    const std::string&) override {
    return orvo::NewError("not used");
  }
  orvo::Result<Page<types::SharedCalendar>> GetSharedCalendars(const Context&, const std::string&,
                                                               const std::string&,
                                                               const std::vector<std::string>&,
                                                               std::int64_t,
                                                               const types::Pagination&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Error AddCalendarObjectData(const Context&, const std::string&, const std::string&,
                                    types::CalendarObjectWithData&) override {
    return orvo::NewError("not used");
  }
  orvo::Error UpdateCalendarObjectData(const Context&, const std::string&, const std::string&,
                                       types::CalendarObjectWithData&,
                                       std::optional<Time>) override {
    return orvo::NewError("not used");
  }
  orvo::Result<std::vector<types::CalendarObject>> GetCalendarObjects(
      const Context&, const std::string&, const types::Calendar&, std::optional<Time>,
      std::optional<Time>) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Result<std::shared_ptr<types::CalendarObjectWithData>> GetCalendarObjectData(
      const Context&, const std::string&, std::int64_t, const std::string&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Result<std::vector<std::int64_t>> GetCalsObjectsIds(const Context&, const std::string&,
                                                            const std::string&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Error DeleteCalendarObject(const Context&, const std::string&, std::int64_t,
                                   const std::string&) override {
    return orvo::NewError("not used");
  }
  orvo::Error DeleteCalendarObjectById(const Context&, const std::string&, std::int64_t) override {
    return orvo::NewError("not used");
  }
  orvo::Result<std::vector<types::CalendarAttendee>> GetAttendees(const Context&,
                                                                  const std::string&,
                                                                  const std::string&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Error UpdateAttendee(const Context&, const std::string&, const std::string&,
                             const types::CalendarAttendee&) override {
    return orvo::NewError("not used");
  }
  orvo::Result<std::vector<types::CalendarObject>> GetBusyObjects(const Context&,
                                                                  const std::string&,
                                                                  const std::string&,
                                                                  const std::vector<std::string>&,
                                                                  Time, Time) override {
    return Fail(orvo::NewError("not used"));
  }
};

// The facets of a storage the login and its policy ask for, with what they
// do not use refused.
class StorageFacets : public testsupport::MailboxFacetsStandIn,
                      public plugins::mailstorage::CIDRAccess,
                      public RefusedCalendars {
 public:
  using Time = plugins::mailstorage::Time;
  template <class T>
  using Page = plugins::mailstorage::Page<T>;

  // CIDRAccess
  orvo::Error AddUpdateCIDRAccessPool(const Context&, const std::string&,
                                      const types::CIDRAccessPool&) override {
    return orvo::NewError("not used");
  }
  orvo::Error DeleteCIDRAccessPool(const Context&, const std::string&, std::int64_t) override {
    return orvo::NewError("not used");
  }
  orvo::Result<Page<types::CIDRAccessPool>> GetCIDRAccessPoolsList(
      const Context&, const std::string&, const types::Pagination&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Error AddCIDRAccessPolicy(const Context&, const std::string&,
                                  const types::CIDRAccessPolicy&) override {
    return orvo::NewError("not used");
  }
  orvo::Error DeleteCIDRAccessPolicy(const Context&, const std::string&,
                                     const std::string&) override {
    return orvo::NewError("not used");
  }
  orvo::Result<Page<types::CIDRAccessPolicy>> GetCIDRAccessPolicyList(
      const Context&, const std::string&, const types::Pagination&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Result<std::vector<std::string>> GetCIDRUsedGroups(const Context&,
                                                           const std::string&) override {
    return Fail(orvo::NewError("not used"));
  }
  std::string GetPrefix(const std::string&) override { return {}; }
};

// No mailbox is archived or delegated; the pools of the domain "down.org"
// cannot be read.
class Storage : public Named<StorageFacets> {
 public:
  using Named::Named;
  orvo::Result<bool> CheckMailboxSharedAccess(const Context&, const std::string&,
                                              const std::string&, const Items&) override {
    return false;
  }
  orvo::Result<bool> IsMailboxArchived(const Context&, const std::string&,
                                       const std::string&) override {
    return false;
  }
  orvo::Error PrepareInbox(const Context&, const std::string&, const std::string&) override {
    return {};
  }
  bool SupportsCalsFeatures() override { return cals; }
  orvo::Result<std::map<std::string, std::vector<common::util::Prefix>>> GetCIDRAccessAllIPs(
      const Context&, const std::string& domain) override {
    if (domain == "down.org") return Fail(orvo::NewError("storage down"));
    std::map<std::string, std::vector<common::util::Prefix>> out;
    for (const auto& [g, list] : pools)
      for (const auto& p : list) out[g].push_back(*common::util::GetCIDRPrefix(p));
    return out;
  }
  bool cals = true;
  std::map<std::string, Items> pools;
};

// The two stand-ins in a pool of their own, serving the domains; the
// previous pool comes back when the object goes.
class StandIns {
 public:
  explicit StandIns(const std::vector<std::string>& domains) {
    auto pool = plugins::pool::NewPluginPool();
    EXPECT_FALSE(pool->Set("testStorage", plugins::base::TypeMailStorage, storage));
    EXPECT_FALSE(pool->Set("testDirectory", plugins::base::TypeUserDB, directory));
    saved_ = plugins::pool::Pool.exchange(pool);
    auto& S = settings_v2::S;
    for (const auto& domain : domains) {
      auto st = std::make_shared<plugins::mailstorage::StorageParams>();
      st->PluginName = "testStorage";
      st->Domain = domain;
      S->System.MailStorages.Append(domain, st);
      auto udb = std::make_shared<plugins::userdb::ConnParams>();
      udb->PluginName = "testDirectory";
      udb->SourceID = "src-" + domain;
      udb->MailDomain = domain;
      S->System.UserDBProviders.Append(udb->SourceID, udb);
    }
  }
  ~StandIns() { plugins::pool::Pool.store(saved_); }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  std::shared_ptr<Storage> storage = std::make_shared<Storage>("testStorage");
  std::shared_ptr<Directory> directory = std::make_shared<Directory>("testDirectory");

 private:
  std::shared_ptr<plugins::pool::PluginEngine> saved_;
};

}  // namespace orvo::engines::mail::extensions::cidr_access::testing
