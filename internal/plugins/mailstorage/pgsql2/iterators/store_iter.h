// The STORE iterator: one statement that changes the flags of the selected
// messages row by row, inside a transaction that stays open while the
// consumer writes the untagged FETCH replies, and ends with the folder's
// unseen and deleted counters recomputed and the commit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/ifaces/mbox.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/types/imap.h"

namespace orvo::plugins::mailstorage::pgsql2::iterators {

// "mailbox is read-only": STORE on a folder opened with EXAMINE.
extern const orvo::Error ErrReadOnlyFolder;

// Changes the flags of the messages of numSet (UIDs with uid set): op ""
// replaces them with flags, "+" adds, "-" removes. Flags that do not exist
// yet are made (also when the set then selects no existing message). A set
// that is empty after parsing gives an iterator that yields nothing, and
// nothing is done. The iterator yields every selected message in sequence
// order; Res is "FLAGS (...)" ("UID n FLAGS (...)" with uid) with all the
// message's flags after the change, or empty when the flags did not change
// or silent is set. A failure while the rows are read, in the counters or
// in the commit is yielded as an error, and nothing is kept.
orvo::Result<types::ImapStoreFlagsIter> StoreIterator(const common::Context& ctx,
                                                      ifaces::MBox& mbox, const std::string& numSet,
                                                      const std::string& op,
                                                      const std::vector<std::string>& flags,
                                                      bool uid, bool silent, bool readOnly,
                                                      const pool::DbPool& pool);

// The ids of the flags, in the order of the names (a name given twice gives
// its id twice), each made when no flag of that name in any case exists;
// empty names are no flags.
orvo::Result<std::vector<std::int64_t>> getOrSetFlagIDs(const common::Context& ctx,
                                                        const std::string& prefix,
                                                        common::dbi::pgpool::Tx& tx,
                                                        const std::vector<std::string>& names);

}  // namespace orvo::plugins::mailstorage::pgsql2::iterators
