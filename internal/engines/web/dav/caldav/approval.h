// The public pages of an event's approval: an outside participant, holding
// only the personal token from the approval mail, reads the event with the
// earlier answer and sends the time slots that suit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::web::dav::caldav {

// The participant's answer as the page sends it.
struct approvalAnswer {
  std::vector<std::string> intervals;  // "YYYY-MM-DD|HH:MM - HH:MM" in the participant's zone
  std::string timezone;                // minutes west of UTC, the browser's own value
};
BOOST_DESCRIBE_STRUCT(approvalAnswer, (), (intervals, timezone))

// GET /backend/shared/events/approval/:token: {"event", "ft_data"}; the
// event without its booking scripts' contexts, which hold other systems'
// keys and are nothing a participant needs.
orvo::Error GetEventsExternalApproval(router::Ctx& c);

// POST /backend/shared/events/approval/:token: stores the slots and the
// participant's whole-hour offset; a second answer replaces the first.
orvo::Error SetEventsExternalApproval(router::Ctx& c);

}  // namespace orvo::engines::web::dav::caldav
