// Operations whose row families are not built yet. Each fails with a traced
// "not implemented" error naming itself, so that no caller takes a missing
// feature for an answer.
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace trace = common::trace;
using common::Context;

namespace {

orvo::Error NotImplemented(std::string_view op) { return trace::Errorf("{}: not implemented", op); }

class banList : public BanList {
 public:
  orvo::Error BanOrUpdateBanTime(const Context&, const std::string&) override {
    return NotImplemented("BanOrUpdateBanTime");
  }
  orvo::Error CleanExpired(const Context&, int64_t) override {
    return NotImplemented("CleanExpired");
  }
  orvo::Result<ItemsPage> GetBannedPage(const Context&, const std::string&, int64_t,
                                        int64_t) override {
    return Fail(NotImplemented("GetBannedPage"));
  }
  orvo::Result<bool> IsBanned(const Context&, const std::string&) override {
    return Fail(NotImplemented("IsBanned"));
  }
  orvo::Error UnBan(const Context&, const std::string&) override { return NotImplemented("UnBan"); }
  orvo::Error UnBanContains(const Context&, const std::string&, int64_t, int64_t) override {
    return NotImplemented("UnBanContains");
  }
};

class failedAuthList : public FailedAuthList {
 public:
  orvo::Error CleanExpired(const Context&, int64_t) override {
    return NotImplemented("CleanExpired");
  }
  orvo::Result<int64_t> IncreaseCount(const Context&, const std::string&) override {
    return Fail(NotImplemented("IncreaseCount"));
  }
  orvo::Error Remove(const Context&, const std::string&) override {
    return NotImplemented("Remove");
  }
};

}  // namespace

orvo::Result<bool> pgsqlSettingsDb::CheckAuthSessionExists(const Context&, const std::string&,
                                                           const std::string&) {
  return Fail(NotImplemented("CheckAuthSessionExists"));
}

orvo::Result<int64_t> pgsqlSettingsDb::CountAuthSessions(const Context&, const std::string&) {
  return Fail(NotImplemented("CountAuthSessions"));
}

orvo::Result<types::AuthSession> pgsqlSettingsDb::CreateAuthSession(const Context&,
                                                                    const std::string&,
                                                                    const std::string&,
                                                                    const std::string&, bool,
                                                                    const std::string&) {
  return Fail(NotImplemented("CreateAuthSession"));
}

orvo::Error pgsqlSettingsDb::DeleteBGTaskFromQueue(const Context&, const std::string&) {
  return NotImplemented("DeleteBGTaskFromQueue");
}

orvo::Error pgsqlSettingsDb::DeleteDkimKeySelector(const Context&, const std::string&) {
  return NotImplemented("DeleteDkimKeySelector");
}

orvo::Error pgsqlSettingsDb::DeleteEnabledCidrAccess(const Context&, const std::string&) {
  return NotImplemented("DeleteEnabledCidrAccess");
}

orvo::Error pgsqlSettingsDb::DeleteItemFromList(const Context&, const std::string&,
                                                const std::vector<std::string>&) {
  return NotImplemented("DeleteItemFromList");
}

orvo::Error pgsqlSettingsDb::DeleteMigrationModeParams(const Context&, const std::string&) {
  return NotImplemented("DeleteMigrationModeParams");
}

DistributedLockResult pgsqlSettingsDb::DistributedLock(const Context& ctx, const std::string&) {
  if (auto err = ping(ctx)) {
    common::journal::Debug(trace::Trace(err));
    return {};
  }
  common::journal::Debug(NotImplemented("DistributedLock"));
  return {};
}

orvo::Error pgsqlSettingsDb::DropAuthSessions(const Context&, const std::string&) {
  return NotImplemented("DropAuthSessions");
}

orvo::Error pgsqlSettingsDb::DropExpiredAuthSessions(const Context&) {
  return NotImplemented("DropExpiredAuthSessions");
}

orvo::Result<BGTasksPage> pgsqlSettingsDb::GetBGTasksFromQueue(const Context&,
                                                               const types::Pagination&) {
  return Fail(NotImplemented("GetBGTasksFromQueue"));
}

std::shared_ptr<BanList> pgsqlSettingsDb::GetBanList(const Context&) {
  return std::make_shared<banList>();
}

orvo::Result<DkimKeySelector> pgsqlSettingsDb::GetDkimKeySelector(const Context&,
                                                                  const std::string&) {
  return Fail(NotImplemented("GetDkimKeySelector"));
}

orvo::Result<bool> pgsqlSettingsDb::GetEnabledCidrAccess(const Context&, const std::string&) {
  return Fail(NotImplemented("GetEnabledCidrAccess"));
}

std::shared_ptr<FailedAuthList> pgsqlSettingsDb::GetFailedAuthList(const Context&) {
  return std::make_shared<failedAuthList>();
}

orvo::Result<std::optional<Time>> pgsqlSettingsDb::GetItemListedAt(const Context&,
                                                                   const std::string&,
                                                                   const std::string&) {
  return Fail(NotImplemented("GetItemListedAt"));
}

orvo::Result<ItemsPage> pgsqlSettingsDb::GetListItems(const Context&, const std::string&,
                                                      const std::optional<std::string>&,
                                                      std::optional<uint64_t>,
                                                      std::optional<uint64_t>) {
  return Fail(NotImplemented("GetListItems"));
}

orvo::Result<std::string> pgsqlSettingsDb::GetMigrationModeDomainByVirtualDomain(
    const Context&, const std::string&) {
  return Fail(NotImplemented("GetMigrationModeDomainByVirtualDomain"));
}

orvo::Result<std::vector<std::string>> pgsqlSettingsDb::GetMigrationModeEmails(const Context&,
                                                                               const std::string&) {
  return Fail(NotImplemented("GetMigrationModeEmails"));
}

orvo::Result<std::vector<std::string>> pgsqlSettingsDb::GetMigrationModeOtherServers(
    const Context&, const std::string&) {
  return Fail(NotImplemented("GetMigrationModeOtherServers"));
}

orvo::Result<std::optional<types::MigrationMode>> pgsqlSettingsDb::GetMigrationModeParams(
    const Context&, const std::string&) {
  return Fail(NotImplemented("GetMigrationModeParams"));
}

orvo::Result<std::string> pgsqlSettingsDb::GetMigrationModeVirtualDomain(const Context&,
                                                                         const std::string&) {
  return Fail(NotImplemented("GetMigrationModeVirtualDomain"));
}

orvo::Result<std::optional<types::State>> pgsqlSettingsDb::GetOrSetState(
    const Context&, const std::string&, const std::optional<boost::json::value>&,
    const std::function<bool(const std::optional<types::State>&)>&) {
  return Fail(NotImplemented("GetOrSetState"));
}

orvo::Result<bool> pgsqlSettingsDb::ListContainsItem(const Context&, const std::string&,
                                                     const std::string&) {
  return Fail(NotImplemented("ListContainsItem"));
}

orvo::Result<bool> pgsqlSettingsDb::LocalEmailInMigrationMode(const Context&, const std::string&,
                                                              const std::string&) {
  return Fail(NotImplemented("LocalEmailInMigrationMode"));
}

orvo::Result<bool> pgsqlSettingsDb::MigrationModeEnabledForDomain(const Context&,
                                                                  const std::string&) {
  return Fail(NotImplemented("MigrationModeEnabledForDomain"));
}

orvo::Result<std::optional<types::AuthSession>> pgsqlSettingsDb::PopAuthSession(
    const Context&, const std::string&) {
  return Fail(NotImplemented("PopAuthSession"));
}

orvo::Error pgsqlSettingsDb::PutBGTasksToQueue(const Context&, const std::string&,
                                               const std::string&,
                                               const std::vector<boost::json::value>&) {
  return NotImplemented("PutBGTasksToQueue");
}

orvo::Error pgsqlSettingsDb::PutItemToList(const Context&, const std::string&, const std::string&) {
  return NotImplemented("PutItemToList");
}

orvo::Error pgsqlSettingsDb::PutMigrationModeParams(const Context&, const types::MigrationMode&) {
  return NotImplemented("PutMigrationModeParams");
}

orvo::Error pgsqlSettingsDb::RefreshListItemListedAt(const Context&, const std::string&,
                                                     const std::string&, Time) {
  return NotImplemented("RefreshListItemListedAt");
}

orvo::Error pgsqlSettingsDb::RegisterBGTaskQueueHandler(const Context&, const std::string&,
                                                        const std::string&, TaskHandler,
                                                        TaskHandler, uint64_t) {
  return NotImplemented("RegisterBGTaskQueueHandler");
}

orvo::Error pgsqlSettingsDb::SetDkimKeySelector(const Context&, const std::string&,
                                                const std::string&, const std::string&) {
  return NotImplemented("SetDkimKeySelector");
}

orvo::Error pgsqlSettingsDb::SetEnabledCidrAccess(const Context&, const std::string&, bool) {
  return NotImplemented("SetEnabledCidrAccess");
}

UnlockFunc pgsqlSettingsDb::WaitDistributedLock(const Context& ctx, const std::string&) {
  if (auto err = ping(ctx)) {
    common::journal::Debug(trace::Trace(err));
    return {};
  }
  common::journal::Debug(NotImplemented("WaitDistributedLock"));
  return {};
}

}  // namespace orvo::plugins::settingsdb::pgsql
