// The calendar sender: its local part from the settings and the test whether
// an address is it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/trace/error.h"

namespace orvo::settings_v2 {

// The local part of the calendar sender: Cals.SenderLP, or "calendars".
std::string CalendarSenderLP();

// Whether the address is the calendar sender of a local domain whose storage
// has calendar features.
orvo::Result<bool> IsCalendarSender(std::string_view address);

// What the calendar-sender test asks of the mail storage. The mail-storage
// package installs these when it starts; until then no domain is local.
struct MailStorageQueries {
  std::function<bool(std::string_view domain)> DomainIsLocal;
  std::function<orvo::Result<std::vector<std::string>>()> GetDomainsSupportsCalsFeatures;
};
void SetMailStorageQueries(MailStorageQueries q);

}  // namespace orvo::settings_v2
