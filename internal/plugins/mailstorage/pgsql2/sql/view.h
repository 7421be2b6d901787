// The statements behind an IMAP session's own numbering of its selected
// folder: its start (the UIDs, and the change counter and flag list it
// starts from) and each later look at what changed since.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/plugins/mailstorage/pgsql2/set/view.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

struct ViewStart {
  std::vector<set::View::Run> runs;  // the folder's UIDs
  std::uint64_t modseq = 0;          // the changes made before
  std::int64_t flagCount = 0;        // the number of flags
};

// The folder's UIDs as runs, read with the counters they start from in one
// snapshot; first the folder's list of departed UIDs loses the rows older
// than any session can be.
orvo::Result<ViewStart> StartView(const common::Context& ctx, pool::Pool& p,
                                  const std::string& domain, const std::string& prefix,
                                  const std::string& name);

struct ViewChanges {
  std::vector<std::uint64_t> gone;  // UIDs that left the folder
  struct Flags {
    std::uint64_t uid = 0;
    std::vector<std::string> names;
  };
  std::vector<Flags> added;  // UIDs above maxUid, ascending, with their flags
  std::vector<Flags> flags;  // UIDs up to maxUid whose flags changed
  std::uint64_t modseq = 0;  // the highest change counter seen
  std::uint64_t msgCount = 0;
  std::int64_t flagCount = 0;
  // Whether the registry has the address asked about (true when none was).
  bool registered = true;
};

// In one statement: with changes, the UIDs gone and the flag changes after
// modseq; always the UIDs above maxUid, the folder's message count and the
// number of flags; with an address (the registry lying in the mailbox's
// database), whether the registry has it.
orvo::Result<ViewChanges> ReadViewChanges(const common::Context& ctx, pool::Pool& p,
                                          const std::string& domain, const std::string& prefix,
                                          const std::string& name, std::uint64_t modseq,
                                          std::uint64_t maxUid, bool changes,
                                          const std::string& registeredEmail = "");

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
