// Appending one message to a folder: everything the message store keeps
// about a message is derived from its bytes here, then stored in one
// transaction with its UID, flags and the folder's counters.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/types/mail.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {

// "invalid mailbox": the mailbox is not in the registry.
extern const orvo::Error ErrInvalidMailbox;

// Appends the message in rw, with the flags set on it, to the folder of the
// table set prefix (the mailbox's own, or the shared folders'), checking
// first that the user's mailbox is registered. The text result is always
// empty. A message that does not parse, a folder that does not exist or any
// failing statement stores nothing.
orvo::Result<std::string> AddMsg(const common::Context& ctx, pool::Pool& p,
                                 const std::string& domain, const std::string& user,
                                 const std::string& prefix, const std::string& folderName,
                                 std::shared_ptr<types::MessageReaderWriter> rw,
                                 std::chrono::system_clock::time_point date);

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
