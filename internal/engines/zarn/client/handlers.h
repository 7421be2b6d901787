// The typed operations of the webmail client engine.
#pragma once

#include "internal/common/trace/error.h"
#include "internal/engines/router/typed/typed.h"

namespace orvo::engines::zarn::client {

// The groups "/init", "/auth/zarn", "/user", "/mailbox" and "/contacts" with
// their operations; the last three behind the token check and the
// restart-time header.
orvo::Error RegisterOperations(const router::typed::API& api);

}  // namespace orvo::engines::zarn::client
