// The DKIM signing key of a mail domain: the zone line to publish for it, a
// new key of a chosen selector and size in place of the old one, and its
// removal, after which the domain's mail goes unsigned.
#pragma once

#include <cstdint>
#include <string>

#include <boost/describe.hpp>

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::admin::domains::dkim {

using router::Ctx;

struct newKey {
  std::string Selector;
  std::int64_t Bits = 0;
};
BOOST_DESCRIBE_STRUCT(newKey, (), (Selector, Bits))

// GET /domains/:domain/dkim: the zone line, the empty text without a key.
orvo::Error Get(Ctx& c);
// DELETE /domains/:domain/dkim
orvo::Error Delete(Ctx& c);
// POST /domains/:domain/dkim with {Selector, Bits}: the new key's zone line.
orvo::Error Add(Ctx& c);

// Why a key request is refused before anything is generated: a size other
// than 1024, 2048, 3072 or 4096 bits, or a selector that is no DNS name.
orvo::Error CheckKeyRequest(const newKey& in);

}  // namespace orvo::engines::ui::handlers::admin::domains::dkim
