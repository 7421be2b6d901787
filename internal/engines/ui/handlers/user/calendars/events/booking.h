// What a planned event with a fixed time does to the outside: the booking
// script of every booked resource runs with the event's values, the event
// is written as an iCalendar object into each booked resource's calendar,
// and the object goes to the organizer and the attendees by mail.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/context.h"
#include "internal/common/ical/ical.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/types/groupware.h"

namespace orvo::engines::ui::handlers::user::calendars::events {

namespace ms = plugins::mailstorage;

// The offset east of UTC of the zone in which the scripts see the event's
// dates and times.
using ZoneOffset = std::chrono::seconds;

// What the planner page shows when a booking script fails.
struct scriptErrorMeta {
  std::string ResourceName;
  std::string Error;
  std::string Script;
  std::string Output;
};
BOOST_DESCRIBE_STRUCT(scriptErrorMeta, (), (ResourceName, Error, Script, Output))

// The text as a string literal of the script language: the tokenizer reads
// it back as exactly that text, whatever quotes, backslashes or line breaks
// it holds; bytes that are no UTF-8, which no literal can carry, read as "?".
std::string ScriptLiteral(std::string_view text);

struct scriptTexts {
  std::string toExecute;  // the event's values as variables, then the script
  std::string toDisplay;  // the same with the context variable declared empty
  std::string ctxName;
};
scriptTexts addEventMetaToScript(const types::Event& ev, ZoneOffset zone, std::string_view script,
                                 std::string_view action);

struct scriptsRun {
  std::vector<std::string> outputs;
  std::optional<scriptErrorMeta> scriptError;
};
// Runs the script of every resource the event names, in order, each with
// its stored context, and keeps each new context in the event. The first
// failing script stops the run and comes back as scriptError.
orvo::Result<scriptsRun> runEventScripts(const common::Context& ctx, ms::Events& plugin,
                                         const std::string& domain, types::Event& ev,
                                         ZoneOffset zone, std::string_view action);

// The names of the resources the event names one by one, in its order, each
// comma made a blank; empty when they cannot be read.
std::vector<std::string> getResourcesNames(const common::Context& ctx, ms::Events& plugin,
                                           const std::string& domain, const types::Event& ev);

// The event as a VCALENDAR with one VEVENT; a cancelled one carries METHOD
// CANCEL and STATUS CANCELLED.
common::ical::Component createCalObject(const types::Event& ev, bool cancelled,
                                        const std::vector<std::string>& resourceNames,
                                        const std::vector<std::string>& outputs);

// Replaces the event's objects in the calendars of its resources and mails
// the invitation ("changed" when isUpdate).
orvo::Error saveCalObjectAndNotifyAttendees(const common::Context& ctx, const std::string& domain,
                                            const types::Event& ev, bool isUpdate,
                                            const std::vector<std::string>& outputs);

// Deletes the objects the event placed into resource calendars, moving each
// calendar's change tag; stops at the first failure.
orvo::Error deleteResourceObjects(const common::Context& ctx, ms::Events& events,
                                  ms::Calendars& cals, const std::string& domain,
                                  std::int64_t eventId);

// The ids of the resources whose calendars the user reaches (personally or
// through the groups): the resources the user may book.
orvo::Result<std::set<std::int64_t>> reachableResourceIds(const common::Context& ctx,
                                                          ms::Calendars& plugin,
                                                          const std::string& domain,
                                                          const std::string& user,
                                                          const std::vector<std::string>& groups);

}  // namespace orvo::engines::ui::handlers::user::calendars::events
