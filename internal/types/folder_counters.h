// A folder that reads the figures a SELECT answers with in one look at the
// database instead of one per figure; the mailbox layer uses it where a
// folder offers it.
#pragma once

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/types/imap.h"

namespace orvo::types {

class ImapFolderCounters {
 public:
  virtual ~ImapFolderCounters() = default;
  // Uidvalidity, Exists, Uidnext and Unseen (the first unseen sequence
  // number) as the folder's getters give them, read together, and Recent
  // as CheckRecent with keepRecent counts it; Deleted and Size stay 0.
  virtual orvo::Result<ImapMboxInfo> Counters(const common::Context& ctx, bool keepRecent) = 0;
};

}  // namespace orvo::types
