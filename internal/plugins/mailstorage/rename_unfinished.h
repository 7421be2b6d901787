// The outcome of a domain rename that committed only in part.
#pragma once

#include "internal/common/trace/error.h"

namespace orvo::plugins::mailstorage {

// "domain rename unfinished": a domain rename committed the registry and
// the domain's rows while a further storage database did not commit the
// renamed tables of its mailboxes. RenameDomain of Renames with the same two
// names, called again on the plugin of the new domain (the old one is no
// longer known), completes those mailboxes and runs no finishCb.
extern const orvo::Error ErrRenameUnfinished;

}  // namespace orvo::plugins::mailstorage
