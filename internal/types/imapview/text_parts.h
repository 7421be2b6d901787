// The readable text parts of a stored or queued message, as full-text search
// and the body conditions of the rules read them.
#pragma once

#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/types/imap.h"

namespace orvo::types::imapview {

// The decoded UTF-8 texts of the message's readable parts in order: the
// whole message when it is not multipart, else its text parts one level
// deep that are not attachments.
std::vector<std::string> MsgDecodedTextParts(const common::Context& ctx, ImapMessage& msg);

}  // namespace orvo::types::imapview
