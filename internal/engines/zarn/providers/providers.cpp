/*
 * Checks a composed message for a sender, recipients and a subject, and returns the first one
 * missing, so a message lacking several reports a single error.
 */
#include "internal/engines/zarn/providers/providers.h"

#include "internal/common/trace/trace.h"

namespace orvo::engines::zarn::providers {

namespace trace = common::trace;

const orvo::Error ErrFromRequired = orvo::NewError("from is required");
const orvo::Error ErrToRequired = orvo::NewError("to is required");
const orvo::Error ErrSubjectRequired = orvo::NewError("subject is required");

orvo::Error MailboxNewMail::Validate() const {
  // An empty Error, as returned at the end, means the message passed.
  if (From.empty()) return trace::Trace(ErrFromRequired);
  if (To.empty()) return trace::Trace(ErrToRequired);
  if (Subject.empty()) return trace::Trace(ErrSubjectRequired);
  return {};
}

}  // namespace orvo::engines::zarn::providers
