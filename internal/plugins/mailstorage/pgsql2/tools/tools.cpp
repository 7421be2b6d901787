#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace orvo::plugins::mailstorage::pgsql2::tools {

std::string GetPrefix(std::string_view s) {
  // The digest's implementation is looked up once: SHA1() looks it up in
  // the library's provider tables at every call, which cost more than the
  // digest of an address itself, and every command of a session names its
  // mailbox by this prefix anew.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  unsigned char md[SHA_DIGEST_LENGTH];
  if (!sha1 || !EVP_Digest(s.data(), s.size(), md, nullptr, sha1, nullptr))
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char c : md) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

bool IsMailboxPrefix(std::string_view s) {
  if (s.size() != 2 * SHA_DIGEST_LENGTH) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::tools
