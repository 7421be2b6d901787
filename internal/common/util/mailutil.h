// Tests and defaults of the mail paths: the calendar sender, the placeholder
// sender and the default delivery state.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/trace/error.h"
#include "internal/common/util/tools/tools.h"
#include "internal/types/mail.h"

namespace orvo::common::util {

using tools::GetDomain;
using tools::SplitEmail;

// The sender that stands in for an empty envelope sender and sends the
// notices; its host is reserved and never a mail domain.
inline constexpr std::string_view NotExistSender = "not-exist-sender@orvo.invalid";

// Whether the sender, lower-cased, is the placeholder sender.
bool IsNotExistSender(std::string_view sender);

// Destination INBOX, no copies, no flags, stored.
types::DeliveryState NewDeliveryState();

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

}  // namespace orvo::common::util
