// The event planner's approvals by mail: outside participants get a link to
// a page where they say when they are free, and the job that runs every
// minute tells each creator once that a cycle has ended, because everyone
// answered or because its time ran out.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"
#include "internal/types/groupware.h"

namespace orvo::engines::ui::handlers::user::calendars::events {

using ApprovalCheck = std::function<void(const common::Context& ctx)>;

// Installs the check the scheduled job runs (CheckApprovalEvents in a
// server; a stand-in in the job's own tests).
void SetApprovalCheck(ApprovalCheck check);

// Runs the installed check; without one there is nothing to check.
void RunApprovalCheck(const common::Context& ctx);

// Opens an approval cycle for the saved event (with its Id): every mandatory
// participant of a domain that is not local gets a token, an approval row
// and a mail with the link to the approval page. Stops at the first
// failure; the rows and mails made before it stay. The caller has removed
// the event's rows of earlier cycles.
orvo::Error createAndSendApprovalData(const common::Context& ctx, const std::string& domain,
                                      const types::Event& event);

// The mail that asks one participant for free time, from the domain's
// calendar sender.
orvo::Error sendApprovalEmail(const common::Context& ctx, const std::string& domain,
                              const types::Event& event,
                              const types::EventExternalApprovalData& approval);

// Closes the ended cycles of every ready storage and mails each creator from
// the calendar sender of the event's own domain. Failures go to the debug
// log and the check goes on with the next item.
void CheckApprovalEvents(const common::Context& ctx);

// GET /calendars/events/:id/approval_status: {"approved", "waiting"}, the
// addresses of the rows that have an answer and of those that have none.
orvo::Error GetEventApprovalStatus(router::Ctx& c);

// The parts of the mails, exposed for their tests.

// "<base>/sh/ev/ap/<token>" with the DAV web server's base address.
std::string ApprovalLink(const common::Context& ctx, const std::string& token);
// "<base>/user/calendars/events_planner/<id>/edit?approvalDone=true" with
// the web interface's base address.
std::string PlannerLink(const common::Context& ctx, std::int64_t eventId);

struct ApprovalText {
  std::string Recipient, Creator, Subject, Message, Link, Domain;
  std::vector<std::string> Participants;
};
// Every value is written into the page as text, the mailto targets
// percent-encoded.
std::string ApprovalHTML(const ApprovalText& t);
std::string ApprovalPlain(const ApprovalText& t);

struct CreatorMail {
  std::string Subject, Body;
};
// What the creator is told of an ended cycle.
CreatorMail ApprovalDoneMail(const types::Event& event, const types::EventApprovalSummary& s,
                             const std::string& link);

}  // namespace orvo::engines::ui::handlers::user::calendars::events
