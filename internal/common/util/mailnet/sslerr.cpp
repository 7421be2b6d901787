/*
 * Drains OpenSSL's per-thread error queue and keeps the oldest entry, so that a later failure is
 * not explained by a stale one.
 */
#include "internal/common/util/mailnet/sslerr.h"

#include <openssl/err.h>

namespace orvo::common::util::mailnet {

std::string OpenSSLReason() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (out.empty()) out = buf;
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace orvo::common::util::mailnet
