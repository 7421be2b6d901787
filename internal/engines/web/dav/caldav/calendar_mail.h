// Calendar mail of a mail domain: the address it leaves from and its
// hand-over to the outgoing rules and the delivery queue.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/context.h"
#include "internal/common/helpers/sets/sets.h"
#include "internal/common/trace/error.h"

namespace orvo::engines::web::dav::caldav {

// The calendar sender of the domain: Cals.SenderLP ("calendars" when empty),
// "@" and the domain. Fails only when the settings cannot be read.
orvo::Result<std::string> GetCalendarsSender(std::string_view domain);

// Queues the complete message from sender to the recipients as calendar mail,
// through the outgoing rules of the sender's domain.
orvo::Error SendMessage(const common::Context& ctx, std::string_view domain,
                        std::string_view sender, std::string message,
                        const common::helpers::sets::Set<std::string>& rcpts);

// Lets the booking scripts' mail function leave through the two above.
void RegisterScriptMail();

}  // namespace orvo::engines::web::dav::caldav
