/*
 * Brings a domain's stored messages up to newer data versions in the background. Do starts at most
 * one run at a time per domain; the run waits out a delay, reads the domain's version, takes a
 * cluster lock and applies the steps above that version in rising order, storing the version after
 * each. Both registered steps go through walk, which covers the shared folders, then the
 * mailboxes, and hands over prefixes with messages still below the step's version. A failed step
 * ends the run, and a later Do picks up from the last stored version.
 */
#include "internal/plugins/mailstorage/pgsql2/datamigrate/datamigrate.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/utf8conv.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::plugins::mailstorage::pgsql2::datamigrate {

namespace trace = common::trace;
namespace journal = common::journal;

namespace {

constexpr std::string_view kSharedPrefix = "sh_fol";
constexpr std::string_view kClusterLock = "data_migrate";

// Walks the domain's shared folders and then its mailboxes, processing each
// prefix that still has messages below the version.
template <class F>
orvo::Error walk(const Context& ctx, pool::Pool& pools, const std::string& domain,
                 std::int64_t version, F&& process) {
  auto prefixes = GetPrefixes(ctx, pools, domain);
  if (!prefixes) return trace::Trace(prefixes.error());
  const std::string shared(kSharedPrefix);
  // The shared folders use one fixed prefix and are counted at once, without the table check and
  // per-mailbox migration that mailboxes get below.
  auto n = GetUnmigratedMsgCount(ctx, pools, domain, shared, version);
  if (!n) return trace::Trace(n.error());
  if (*n > 0)
    if (auto err = process(shared)) return trace::Trace(err);
  for (const auto& prefix : *prefixes) {
    // A mailbox deleted, renamed or moved away since the registry was read
    // has nothing left to migrate here; making its tables again would leave
    // an empty set behind under a prefix that no mailbox uses (and refuse a
    // later rename to that address as an artefact).
    auto db = pools.Get(ctx, domain, prefix);
    if (!db && trace::Is(db.error(), common::dbi::pgpool::ErrNoRows)) continue;
    if (!db) return trace::Trace(db.error());
    auto present = HasMessageTable(ctx, *db, prefix);
    if (!present) return trace::Trace(present.error());
    if (!*present) continue;
    // The counts below read columns that later per-mailbox steps add.
    if (auto err = migrate::MboxMigrate(ctx, *db, prefix)) return trace::Trace(err);
    n = GetUnmigratedMsgCount(ctx, pools, domain, prefix, version);
    if (!n) return trace::Trace(n.error());
    if (*n > 0)
      if (auto err = process(prefix)) return trace::Trace(err);
  }
  return {};
}

// Gives -1 for a short string or a non-digit, so callers test for a negative number; "05" gives 5.
int twoDigits(std::string_view s, std::size_t at) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1])))
    return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::optional<Time> ParseSortDate(std::string_view s) {
  // "Tue, 05 Mar 2024 10:11:12 +0300": 31 characters exactly.
  static constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu",
                                                         "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The fixed length lets the checks below use fixed positions. A one-digit day or a zone written
  // as GMT makes another length and is refused.
  if (s.size() != 31) return std::nullopt;
  bool dayName = false;
  for (auto d : kDays) dayName = dayName || equalFold(s.substr(0, 3), d);
  if (!dayName || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s[25] != ' ')
    return std::nullopt;
  int day = twoDigits(s, 5);
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (equalFold(s.substr(8, 3), kMonths[i])) month = i + 1;
  int y1 = twoDigits(s, 12), y2 = twoDigits(s, 14);
  int hh = twoDigits(s, 17), mm = twoDigits(s, 20), ss = twoDigits(s, 23);
  char sign = s[26];
  int zh = twoDigits(s, 27), zm = twoDigits(s, 29);
  if (day < 1 || month == 0 || y1 < 0 || y2 < 0 || hh < 0 || hh > 23 || mm < 0 || mm > 59 ||
      ss < 0 || ss > 59 || (sign != '+' && sign != '-') || zh < 0 || zh > 99 || zm < 0 || zm > 59)
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y1 * 100 + y2), std::chrono::month(month),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // Day numbers up to 99 pass the test above, so dates such as 31 Feb are turned away here.
  if (!ymd.ok()) return std::nullopt;
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(hh) + std::chrono::minutes(mm) +
           std::chrono::seconds(ss);
  auto offset = std::chrono::hours(zh) + std::chrono::minutes(zm);
  // The offset is taken away to reach UTC: 10:11:12 +0300 becomes 07:11:12, and with -0300 it
  // would be 13:11:12.
  return std::chrono::time_point_cast<Time::duration>(sign == '+' ? t - offset : t + offset);
}

orvo::Error RepairEnvelope(const Context& ctx, pool::Pool& pools, const std::string& domain,
                           std::int64_t version) {
  return trace::Trace(walk(ctx, pools, domain, version, [&](const std::string& prefix) {
    auto ids = GetUnmigratedMsgIDs(ctx, pools, domain, prefix, version);
    if (!ids) return trace::Trace(ids.error());
    for (auto id : *ids) {
      // Checked before each message, so cancelling stops the step after the message in hand and
      // leaves the rest for a later run.
      if (auto err = ctx.Err()) return trace::Trace(err);
      auto payload = GetDirtyEnvelopeMsgPayload(ctx, pools, domain, prefix, id);
      if (!payload) return trace::Trace(payload.error());
      // Without its stored message there is nothing to compute from.
      if (payload->empty()) continue;
      auto msg = imap_tools::GetRawImapMessage(
          ctx, common::helpers::NewBytesReaderWriter(std::move(*payload)));
      if (!msg) return trace::Trace(msg.error());
      auto envelope = imap_tools::EnvelopeFields(ctx, *(*msg)->GetHeader());
      if (auto err = StoreNewEnvelope(ctx, pools, domain, prefix, id, version, envelope))
        return trace::Trace(err);
    }
    return orvo::Error();
  }));
}

orvo::Error FillMsgSortData(const Context& ctx, pool::Pool& pools, const std::string& domain,
                            std::int64_t version) {
  return trace::Trace(walk(ctx, pools, domain, version, [&](const std::string& prefix) {
    auto ids = GetUnmigratedMsgIDs(ctx, pools, domain, prefix, version);
    if (!ids) return trace::Trace(ids.error());
    for (auto id : *ids) {
      if (auto err = ctx.Err()) return trace::Trace(err);
      auto raw = GetRawMsgSortData(ctx, pools, domain, prefix, id);
      if (!raw) {
        journal::Debug(fmt::format("failed to get raw msg sort data for prefix {}: {}", prefix,
                                   raw.error().Text()));
        return trace::Trace(raw.error());
      }
      if (!*raw) continue;
      // The stored date is the fallback: the header's date replaces it only when the header is
      // present and ParseSortDate accepts it.
      Time date = (*raw)->Date;
      if (!(*raw)->DateHeader.empty())
        if (auto parsed = ParseSortDate((*raw)->DateHeader)) date = *parsed;
      std::string subject = (*raw)->Subject;
      auto utf8 = common::util::mailnet::ToUtf8(imap_tools::DecodeWordsTolerant(subject));
      // If the decoded text cannot be converted to UTF-8, the stored subject is kept as it is.
      if (!utf8.err) subject = std::move(utf8.text);
      if (auto err = StoreMsgSortData(ctx, pools, domain, prefix, id, version, subject, date))
        return trace::Trace(err);
    }
    return orvo::Error();
  }));
}

// The key is the version a step brings the data to, and the map's order is the order of execution.
// LatestDataVersion has to match the highest key; otherwise the known version never equals latest
// and later calls of Do keep starting runs.
std::map<std::int64_t, Step> Registry() { return {{1, RepairEnvelope}, {2, FillMsgSortData}}; }

Migrator::Migrator(const Context& owner) : Migrator(owner, Registry(), LatestDataVersion) {}

Migrator::Migrator(const Context& owner, std::map<std::int64_t, Step> steps, std::int64_t latest,
                   common::Clock::duration startDelay)
    : steps(std::move(steps)),
      latest(latest),
      startDelay(startDelay),
      own(common::WithCancel(common::helpers::FindRootCtx(owner).value_or(owner))) {}

Migrator::~Migrator() {
  // Cancelling comes before waiting, so a run on own.first can end early. The wait is needed
  // because runs use this object's members. A run on a root taken from a caller's context does not
  // see this cancel and is waited for until it ends.
  own.second();
  tasks.Wait();
}

void Migrator::Wait() { tasks.Wait(); }

std::optional<std::int64_t> Migrator::knownVersion(const std::string& domain) {
  std::lock_guard lk(versionsMx);
  auto it = dbVersions.find(domain);
  if (it == dbVersions.end()) return std::nullopt;
  return it->second;
}

void Migrator::setKnownVersion(const std::string& domain, std::int64_t v) {
  std::lock_guard lk(versionsMx);
  dbVersions[domain] = v;
}

orvo::Error Migrator::Do(const Context& ctx, std::shared_ptr<pool::Pool> pools,
                         const std::string& domain) {
  {
    // Testing and inserting happen under one lock, so two calls at once cannot both start a run
    // for the domain. knownVersion takes versionsMx inside it, so locksMx must not be taken while
    // versionsMx is held.
    std::lock_guard lk(locksMx);
    // A run for the domain is going on.
    if (locks.contains(domain)) return {};
    if (knownVersion(domain) == latest) return {};
    locks.insert(domain);
  }
  // The run outlives the session that opened the mailbox and ends with the
  // pass. A caller that did not bind the pass's root (a test, a tool) gets
  // the root the plugin was started under.
  Context root = common::helpers::FindRootCtx(ctx).value_or(own.first);
  // The caller gets its answer before the work is done, so the result says nothing of the
  // migration. Erasing the domain once run returns, whatever the outcome, lets a later call try
  // again.
  tasks.Go([this, root, pools = std::move(pools), domain] {
    run(root, pools, domain);
    std::lock_guard lk(locksMx);
    locks.erase(domain);
  });
  return {};
}

void Migrator::run(const Context& ctx, const std::shared_ptr<pool::Pool>& pools,
                   const std::string& domain) {
  if (ctx.WaitFor(startDelay)) return;
  auto current = GetDataVersion(ctx, *pools, domain);
  if (!current) {
    journal::Debug(fmt::format("[DataMigrate] failed to get current data version: {}",
                               current.error().Text()));
    return;
  }
  if (*current == latest) {
    setKnownVersion(domain, *current);
    return;
  }
  auto settingsDb = settingsdb::Settings.load();
  if (!settingsDb) return;
  // One lock name serves every domain, so processes sharing the settings database migrate one
  // domain at a time. If the lock is not obtained, the run ends with no retry of its own.
  auto lock = settingsDb->DistributedLock(ctx, std::string(kClusterLock));
  if (!lock.Successful) return;

  bool complete = false;
  // upper_bound skips the steps already done: from version 0 it starts at 1, from version 1 at 2.
  for (auto it = steps.upper_bound(*current); it != steps.end(); ++it) {
    const auto v = it->first;
    journal::Debug(fmt::format("[DataMigrate] starting to migrate version [{}]", v));
    if (auto err = it->second(ctx, *pools, domain, v)) {
      journal::Debug(
          fmt::format("[DataMigrate] failed to execute migration({}) : {}", v, err.Text()));
      break;
    }
    // The version is stored only after the step has succeeded, so a step that fails half way is
    // run again, over the messages still below its version.
    if (auto err = SetDataVersion(ctx, *pools, domain, v)) {
      journal::Debug(fmt::format("[DataMigrate] failed to set new data version: {}", err.Text()));
      break;
    }
    setKnownVersion(domain, v);
    journal::Debug(fmt::format("[DataMigrate] version [{}] migrated", v));
    complete = std::next(it) == steps.end();
  }
  journal::Debug(complete ? "[DataMigrate] migration process successfully complete"
                          : "[DataMigrate] migration process has interrupted");
  // Errors leave the loop by break and not by return, so that the lock is given back after them
  // too.
  if (lock.Unlock) lock.Unlock();
}

}  // namespace orvo::plugins::mailstorage::pgsql2::datamigrate
