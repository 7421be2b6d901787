/*
 * Recognises special senders and supplies default delivery values. The calendar test relies on
 * callbacks installed at run time; they are guarded by a mutex and copied out before use, so they
 * run without the lock held and a later install does not disturb a test in progress.
 */
#include "internal/common/util/mailutil.h"

#include <algorithm>
#include <mutex>

#include "internal/common/journal/journal.h"
#include "internal/common/noerrors/noerrors.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/settings_v2/settings.h"

namespace orvo::common::util {

namespace {

struct Queries {
  std::mutex mu;
  MailStorageQueries q;
};

Queries& StorageQueries() {
  // Built on first use, so the callbacks can be installed even during static initialisation
  // elsewhere.
  static Queries q;
  return q;
}

MailStorageQueries CurrentQueries() {
  std::lock_guard lock(StorageQueries().mu);
  return StorageQueries().q;
}

}  // namespace

void SetMailStorageQueries(MailStorageQueries q) {
  std::lock_guard lock(StorageQueries().mu);
  StorageQueries().q = std::move(q);
}

bool IsNotExistSender(std::string_view sender) { return ToLower(sender) == NotExistSender; }

types::DeliveryState NewDeliveryState() {
  types::DeliveryState s;
  s.DestDir = "INBOX";
  s.Store = true;
  return s;
}

std::string CalendarSenderLP() {
  std::string lp = settings_v2::S->Cals.SenderLP.Get();
  return lp.empty() ? "calendars" : lp;
}

orvo::Result<bool> IsCalendarSender(std::string_view address) {
  auto at = address.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = address.substr(0, at);
  std::string_view domain = address.substr(at + 1);
  // The domain ends at a second '@': "a@b@c" gives the local part "a" and the domain "b". Without
  // one, find returns npos and substr keeps everything.
  domain = domain.substr(0, domain.find('@'));

  auto q = CurrentQueries();
  // Calling an empty std::function throws, so each callback is tested before its call.
  if (!q.DomainIsLocal || !q.DomainIsLocal(domain)) return false;
  if (!q.GetDomainsSupportsCalsFeatures) return false;
  auto domains = q.GetDomainsSupportsCalsFeatures();
  if (!domains) {
    auto err = trace::Trace(domains.error());
    journal::Debug(err);
    return Fail(trace::Trace(err));
  }
  std::string lp;
  if (auto err = noerrors::PanicToError([&] { lp = CalendarSenderLP(); }))
    return Fail(trace::Trace(err));
  // Both comparisons are case-sensitive: with the default local part, "Calendars@" does not match.
  return std::find(domains->begin(), domains->end(), domain) != domains->end() && local == lp;
}

}  // namespace orvo::common::util
