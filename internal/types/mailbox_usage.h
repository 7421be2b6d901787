// An INBOX object that sums the usage of the INBOX and of every own folder
// of its mailbox in one look at the database, instead of opening each
// folder of the list for its own sum; the mailbox layer uses it where the
// INBOX object offers it.
#pragma once

#include <cstdint>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

namespace orvo::types {

class ImapMailboxUsage {
 public:
  virtual ~ImapMailboxUsage() = default;
  // The bytes of the messages not marked deleted of the INBOX and of every
  // own folder ListFolders holds, the recovery folder counting 0, as
  // GetUsage of each gives them; "invalid mailbox" unless the mailbox is
  // registered.
  virtual orvo::Result<std::int64_t> OwnUsage(const common::Context& ctx) = 0;
};

}  // namespace orvo::types
