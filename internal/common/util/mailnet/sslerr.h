// The reason OpenSSL gives for its last failure.
#pragma once

#include <string>

namespace orvo::common::util::mailnet {

// The text of the first error OpenSSL queued on this thread ("unknown
// error" when none); the queue is emptied.
std::string OpenSSLReason();

}  // namespace orvo::common::util::mailnet
