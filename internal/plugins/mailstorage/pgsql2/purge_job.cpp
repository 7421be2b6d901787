#include "internal/plugins/mailstorage/pgsql2/purge_job.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/task.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/purge.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;
namespace journal = common::journal;
namespace jsoncodec = common::jsoncodec;
using std::chrono::system_clock;
using types::MailsPermDeletionInfo;

namespace {

std::string StateName(const std::string& keyRoot, const std::string& domain) {
  return fmt::format("{}|{}|MailsPermDeletetionInfo", keyRoot, domain);
}

orvo::Result<settingsdb::PluginPtr> Settings() {
  auto s = settingsdb::Settings.load();
  if (!s) return Fail(trace::Errorf("settings is nil"));
  return s;
}

// The stored record; none for a missing row, an empty value or JSON null.
orvo::Result<std::optional<MailsPermDeletionInfo>> Parse(const std::optional<types::State>& st) {
  if (!st || !st->Data || st->Data->empty() || *st->Data == "null")
    return std::optional<MailsPermDeletionInfo>{};
  MailsPermDeletionInfo info;
  if (auto err = jsoncodec::Unmarshal(*st->Data, info)) return trace::Failure(err);
  return std::optional<MailsPermDeletionInfo>(std::move(info));
}

bool Alive(const MailsPermDeletionInfo& i) {
  return i.Active && i.LastUpdate >= system_clock::now() - kPermDeletionLost;
}

}  // namespace

MailsPermDeletionInfo DefaultPermDeletionInfo() {
  std::time_t now = system_clock::to_time_t(system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  MailsPermDeletionInfo info;
  info.Condition.Op = "and";
  info.Condition.Conditions = {
      {"date", "=",
       fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday)}};
  return info;
}

struct Deleter::Tasks {
  common::TaskGroup group;
};

Deleter::~Deleter() { Wait(); }

void Deleter::Wait() {
  std::shared_ptr<Tasks> t;
  {
    std::lock_guard lk(mu_);
    t = tasks_;
  }
  if (t) t->group.Wait();
}

orvo::Error Deleter::write(const std::string& keyRoot, const std::string& domain,
                           MailsPermDeletionInfo& info) {
  auto s = Settings();
  if (!s) return trace::Trace(s.error());
  info.LastUpdate = system_clock::now();
  auto st = (*s)->GetOrSetState(ctx_, StateName(keyRoot, domain), jsoncodec::ToValue(info),
                                [](const auto&) { return true; });
  if (!st) return trace::Trace(st.error());
  return {};
}

orvo::Error Deleter::Finish(const std::string& keyRoot, const std::string& domain) {
  auto s = Settings();
  if (!s) return trace::Trace(s.error());
  auto st = (*s)->GetOrSetState(ctx_, StateName(keyRoot, domain), boost::json::value(nullptr),
                                [](const auto&) { return true; });
  if (!st) return trace::Trace(st.error());
  return {};
}

orvo::Result<MailsPermDeletionInfo> Deleter::GetInfo(const std::string& keyRoot,
                                                     const std::string& domain) {
  auto s = Settings();
  if (!s) return trace::Failure(s);
  auto st = (*s)->GetOrSetState(ctx_, StateName(keyRoot, domain), std::nullopt, nullptr);
  if (!st) return trace::Failure(st);
  auto info = Parse(*st);
  if (!info) return trace::Failure(info);
  if (!*info) return DefaultPermDeletionInfo();
  if ((*info)->Active && !Alive(**info)) {
    if (auto err = Finish(keyRoot, domain)) return trace::Failure(err);
    return DefaultPermDeletionInfo();
  }
  if ((*info)->Percent == 100 || !(*info)->Error.empty()) {
    if (auto err = Finish(keyRoot, domain)) return trace::Failure(err);
  }
  return std::move(**info);
}

orvo::Error Deleter::Start(const std::string& keyRoot, const std::string& domain,
                           MailsPermDeletionInfo info, FindStep find, DeleteStep del) {
  {
    std::lock_guard lk(mu_);
    if (running_.contains(domain))
      return trace::Errorf("a permanent deletion of {} is running", domain);
    running_.insert(domain);
  }
  auto release = [&] {
    std::lock_guard lk(mu_);
    running_.erase(domain);
  };
  auto s = Settings();
  if (!s) {
    release();
    return trace::Trace(s.error());
  }
  info.Active = true;
  info.Error.clear();
  info.Percent = 0;
  info.LastUpdate = system_clock::now();
  // The running job of another node is seen in the same locked read that
  // would write this one.
  bool busy = false;
  orvo::Error inner;
  auto st = (*s)->GetOrSetState(ctx_, StateName(keyRoot, domain), jsoncodec::ToValue(info),
                                [&](const std::optional<types::State>& row) {
                                  auto cur = Parse(row);
                                  if (cur && *cur && Alive(**cur)) busy = true;
                                  return !busy;
                                });
  if (!st || busy) {
    release();
    if (!st) return trace::Trace(st.error());
    return trace::Errorf("a permanent deletion of {} is running", domain);
  }
  std::lock_guard lk(mu_);
  if (!tasks_) tasks_ = std::make_shared<Tasks>();
  tasks_->group.Go([this, keyRoot, domain, info = std::move(info), find = std::move(find),
                    del = std::move(del)]() mutable {
    run(keyRoot, domain, std::move(info), std::move(find), std::move(del));
    std::lock_guard lk(mu_);
    running_.erase(domain);
  });
  return {};
}

void Deleter::run(std::string keyRoot, std::string domain, MailsPermDeletionInfo info,
                  FindStep find, DeleteStep del) {
  std::mutex jobMu;  // every write of the record
  auto found = find(info, [&]() -> orvo::Error {
    std::lock_guard lk(jobMu);
    return write(keyRoot, domain, info);
  });
  std::unique_lock lk(jobMu);
  if (!found) {
    journal::Debug(trace::Trace(found.error()));
    info.Error = trace::UnTrace(found.error()).Text();
    info.Active = false;
    info.Percent = 100;
    if (auto err = write(keyRoot, domain, info)) journal::Debug(trace::Trace(err));
    return;
  }
  if (info.OnlyFind) {
    info.Percent = 100;
    info.Active = false;
    info.Count = 0;
    for (const auto& [p, n] : *found) info.Count += n;
    if (auto err = write(keyRoot, domain, info)) journal::Debug(trace::Trace(err));
    return;
  }
  std::vector<std::string> prefixes;
  for (const auto& [p, n] : *found) prefixes.push_back(p);
  const std::size_t boxes = prefixes.size();
  std::size_t done = 0;
  std::int64_t deleted = 0;
  lk.unlock();
  orvo::Error err = del(prefixes, info, [&](std::int64_t n) -> orvo::Error {
    std::lock_guard g(jobMu);
    ++done;
    deleted += n;
    info.Percent = static_cast<std::int64_t>(
        std::trunc(static_cast<double>(done) / static_cast<double>(boxes) * 100));
    if (info.Percent >= 100) info.Percent = 99;
    return write(keyRoot, domain, info);
  });
  lk.lock();
  if (err) {
    journal::Debug(trace::Trace(err));
    info.Error = trace::UnTrace(err).Text();
  } else {
    info.Percent = 100;
    info.Count = 0;
  }
  info.Active = false;
  if (deleted > 0)
    journal::MailsPermDeletionInfo(fmt::format("Deleted {} mails via filter: {}", deleted,
                                               sql::PermDeletionFilterText(info.Condition)));
  if (auto werr = write(keyRoot, domain, info)) journal::Debug(trace::Trace(werr));
}

}  // namespace orvo::plugins::mailstorage::pgsql2
