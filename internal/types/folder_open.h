// An INBOX object that opens a folder of its mailbox for one operation with
// fewer looks at the database than the folder list and GetFolder take: the
// mailbox check, whether the folder exists and its opening come from one
// statement where the storage can do so. The mailbox layer uses it where the
// INBOX object offers it.
#pragma once

#include <memory>
#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/types/imap.h"

namespace orvo::types {

class ImapFolderOpening {
 public:
  virtual ~ImapFolderOpening() = default;
  // The mailbox check of the guarded methods alone: "invalid mailbox"
  // unless the mailbox is registered.
  virtual orvo::Error Registered(const common::Context& ctx) = 0;
  // The folder of the name (not INBOX) as GetFolder opens it, when
  // ListFolders holds the name; null when it does not, and then no folder
  // row is made. The failures are those of ListFolders and GetFolder.
  virtual orvo::Result<std::shared_ptr<ImapFolder>> OpenListed(const common::Context& ctx,
                                                               const std::string& name) = 0;
};

}  // namespace orvo::types
