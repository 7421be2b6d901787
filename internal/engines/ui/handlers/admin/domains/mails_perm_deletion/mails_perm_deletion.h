// The permanent deletion of mails in every mailbox of a domain: a job that
// deletes, or only counts, the messages matching a filter, started here and
// watched through its progress record.
#pragma once

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin::domains::mails_perm_deletion {

using router::Ctx;

// GET /domains/:domain/mails_perm_deletion: the job's record; a finished or
// failed job is cleared once it has been read.
orvo::Error GetDeletion(Ctx& c);
// POST /domains/:domain/mails_perm_deletion: starts a job with the posted
// filter under the server's root context, so that it outlives the request.
orvo::Error StartDeletion(Ctx& c);

}  // namespace orvo::engines::ui::handlers::admin::domains::mails_perm_deletion
