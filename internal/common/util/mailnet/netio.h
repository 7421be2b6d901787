// Writing pieces of replies to a client connection, and the log sink that
// keeps nothing.
#pragma once

#include <ostream>
#include <string_view>

#include "internal/common/helpers/net_reader.h"
#include "internal/common/trace/error.h"

namespace orvo::common::util::mailnet {

// What a connection's output reports once the connection is closed
// ("use of closed network connection"); writes that meet it are not logged.
extern const orvo::Error ErrNetClosed;

// Writes the text exactly as given (no line end) and flushes; failures other
// than a closed connection go to the debug log.
void AppendMsg(helpers::BufWriter& w, std::string_view text);

// A stream that discards everything written to it.
std::ostream& NullLogger();

}  // namespace orvo::common::util::mailnet
