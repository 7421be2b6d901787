/*
 * Answers whether an address is the calendar sender, joining the local part from the settings tree
 * with two questions to the mail storage. Those questions are functions kept in one process-wide
 * record behind its own mutex. Until they are installed, every address gets false, not an error.
 */
#include "internal/settings_v2/mailutil.h"

#include <algorithm>
#include <mutex>

#include "internal/common/journal/journal.h"
#include "internal/common/noerrors/noerrors.h"
#include "internal/common/trace/trace.h"
#include "internal/settings_v2/settings.h"

namespace orvo::settings_v2 {

namespace trace = common::trace;

namespace {

struct Queries {
  std::mutex mu;
  MailStorageQueries q;
};

Queries& StorageQueries() {
  static Queries q;
  return q;
}

// Returns a copy, so the installed functions run after the mutex is released and a slow one does
// not block SetMailStorageQueries.
MailStorageQueries CurrentQueries() {
  std::lock_guard lock(StorageQueries().mu);
  return StorageQueries().q;
}

}  // namespace

void SetMailStorageQueries(MailStorageQueries q) {
  std::lock_guard lock(StorageQueries().mu);
  StorageQueries().q = std::move(q);
}

std::string CalendarSenderLP() {
  std::string lp = S->Cals.SenderLP.Get();
  return lp.empty() ? "calendars" : lp;
}

orvo::Result<bool> IsCalendarSender(std::string_view address) {
  auto at = address.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = address.substr(0, at);
  std::string_view domain = address.substr(at + 1);
  // Cuts at a second '@': "a@b@c" is tested as local part "a" and domain "b".
  domain = domain.substr(0, domain.find('@'));

  auto q = CurrentQueries();
  if (!q.DomainIsLocal || !q.DomainIsLocal(domain)) return false;
  if (!q.GetDomainsSupportsCalsFeatures) return false;
  auto domains = q.GetDomainsSupportsCalsFeatures();
  if (!domains) {
    auto err = trace::Trace(domains.error());
    common::journal::Debug(err);
    return trace::Failure(err);
  }
  std::string lp;
  if (auto err = common::noerrors::PanicToError([&] { lp = CalendarSenderLP(); }))
    return trace::Failure(err);
  // Both comparisons are exact, so case matters.
  return std::find(domains->begin(), domains->end(), domain) != domains->end() && local == lp;
}

}  // namespace orvo::settings_v2
