// The placeholder sender of the mail paths.
#pragma once

#include <string_view>

#include "internal/common/util/tools/tools.h"

namespace orvo::common::util::mailnet {

using tools::GetDomain;
using tools::SplitEmail;

// The sender that stands in for an empty envelope sender and sends the
// notices; its host is reserved and never a mail domain.
inline constexpr std::string_view NotExistSender = "not-exist-sender@orvo.invalid";

// Whether the sender, lower-cased, is the placeholder sender.
bool IsNotExistSender(std::string_view sender);

}  // namespace orvo::common::util::mailnet
