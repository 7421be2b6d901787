// The calendar and the address book every mailbox starts with.
#pragma once

#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// The calendar "Персональный" (free-busy on, no colour) and the book
// "Персональная" owned by the address, each unless the address owns one of
// that name already.
orvo::Error CreateGroupwareDefaults(const common::Context& ctx, pool::Pool& p,
                                    const std::string& domain, const std::string& address);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
