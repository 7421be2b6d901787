// Calendar mail of a mail domain: the address it leaves from, its hand-over
// to the outgoing rules and the delivery queue, the invitations and notices
// built from a calendar object, and the attendees' answers that come back by
// mail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/helpers/sets/sets.h"
#include "internal/common/helpers/strings.h"
#include "internal/common/ical/ical.h"
#include "internal/common/trace/error.h"
#include "internal/types/groupware.h"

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

// Mails the object (its METHOD made REQUEST) from the domain's calendar
// sender: to exactly the fixed recipients when given, else to its attendees
// but the creator. With sendItip the iCalendar text goes along, inline and
// as invite.ics. An object the text form cannot carry, or one without a
// recipient, sends nothing and is no failure.
orvo::Error SendCalObjectMessage(const common::Context& ctx, std::string_view domain,
                                 std::string_view subject,
                                 const std::optional<std::string>& creatorToExclude,
                                 common::ical::Component cal, bool sendItip,
                                 const common::helpers::StringSet* overrideRcpts);

enum class NotificationType : int { Created = 0, Changed = 1, Deleted = 2 };

// Tells everyone who reaches the calendar (its owner, personal grantees and
// the members of granted groups) that an object was created, changed or
// deleted, when the calendar asks for it; the given attendees, who hear of
// the event by invitation, are left out.
orvo::Error SendTextNotifyToUsersWithAccess(const common::Context& ctx, std::string_view domain,
                                            std::int64_t calId, const common::ical::Component& cal,
                                            const std::vector<types::CalendarAttendee>& attendees,
                                            NotificationType kind);

// Mail to the calendar sender of the domain: an attendee's answer to an
// invitation (an iTIP REPLY). The sender's PARTSTAT is recorded on the event
// of the reply's UID when the sender is one of its attendees; nothing else
// changes and no object is made. Other methods, replies without a UID or
// without the sender's answer, and senders who are no attendee are logged
// and dropped. Unreadable iCalendar text is a failure.
orvo::Error PutIcsFromEmail(const common::Context& ctx, std::string_view domain,
                            std::string_view sender, std::string_view ics);

// The parts of an invitation, exposed for their tests.

// Start and end in the server's zone: "05 Jan 2027 10:00 - 11:00 MSK" on one
// day, "05 Jan 2027 10:00 -06 Jan 2027 11:00 MSK" across days; empty when
// the object's times cannot be read.
std::string InviteTime(const common::ical::Component& cal);

struct InviteText {
  std::string Subject, Name, Time, Organizer, Description, Domain;
  std::vector<std::string> Participants;
};
// A link that writes the address to itself: the address as the link's
// text, its mailto target percent-encoded.
std::string MailtoLink(std::string_view address);

// Every value is written into the page as text, the mailto targets
// percent-encoded.
std::string InviteHTML(const InviteText& t);
std::string InvitePlain(const InviteText& t);

}  // namespace orvo::engines::web::dav::caldav
