// The SEARCH iterator: the criteria tree run as one statement over the
// selected folder, its matches handed on in batches as the rows arrive.
#pragma once

#include <cstddef>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/ifaces/mbox.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/plugins/mailstorage/pgsql2/search/search.h"
#include "internal/types/imap.h"

namespace orvo::plugins::mailstorage::pgsql2::iterators {

// How many numbers one batch holds at most.
inline constexpr std::size_t kSearchBatch = 4000;

// Sends the statement of the criteria (statement errors are returned here)
// and gives the iterator over its rows: message numbers, or UIDs with uid
// set, in ascending sequence-number order, each message once. Criteria that
// contribute nothing, or select no message, give an iterator that yields
// nothing, and no statement is sent. The iterator holds a pooled connection
// until it has run; it is run once, right away, by the task that made it.
// An error while the rows are read is yielded alone: no partial list.
orvo::Result<types::ImapSearchIter> SearchIterator(const common::Context& ctx, ifaces::MBox& mbox,
                                                   search::KW& condition, bool uid, pool::Pool& p);

}  // namespace orvo::plugins::mailstorage::pgsql2::iterators
