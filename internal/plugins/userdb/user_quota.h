// A side facet of a provider plugin: the quota question of the fan-out (is
// the address a user's, and what is that user's quota) answered in one
// look-up instead of UserByEmail followed by UserQuotaMB. A provider that
// has it is asked through it; the others through the two calls.
#pragma once

#include <cstdint>
#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

namespace orvo::plugins::userdb {

struct KnownUserQuota {
  // As UserByEmail gives it for the address; empty: no user.
  std::string User;
  // As UserQuotaMB gives it for the address unchanged.
  std::int64_t QuotaMB = -1;
};

class UserQuotaLookup {
 public:
  virtual ~UserQuotaLookup() = default;
  // The answers of UserByEmail and UserQuotaMB for the address together;
  // the errors as UserByEmail's ("no user with this email" for an address
  // the provider does not know).
  virtual orvo::Result<KnownUserQuota> KnownUserQuotaMB(const common::Context& ctx,
                                                        const std::string& sourceID,
                                                        const std::string& email) = 0;
};

}  // namespace orvo::plugins::userdb
