#include "internal/plugins/userdb/pgsql/tools.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <tuple>

#include <fmt/format.h>

#include "internal/common/trace/trace.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::userdb::pgsql::tools {

namespace trace = common::trace;

const orvo::Error ErrNoSettings = orvo::NewError("no settings for this source id");

orvo::Result<std::shared_ptr<ConnParams>> GetSettings(const std::string& sourceID) {
  auto p = std::dynamic_pointer_cast<ConnParams>(
      settings_v2::S->System.UserDBProviders.GetUserDB(sourceID));
  if (!p) return trace::Failure(ErrNoSettings);
  return p;
}

namespace {

// The scheme of new hashes and its cost (libxcrypt's default for it).
constexpr const char* kScheme = "$y$";

bool IsLegacyDigest(const std::string& s) {
  return s.size() == 2 * SHA512_DIGEST_LENGTH && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string HexSHA512(const std::string& password) {
  std::array<unsigned char, SHA512_DIGEST_LENGTH> d{};
  SHA512(reinterpret_cast<const unsigned char*>(password.data()), password.size(), d.data());
  std::string out;
  for (unsigned char c : d) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

bool EqualConstantTime(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

orvo::Result<std::string> PasswordHash(const std::string& password) {
  // crypt reads a C text: the bytes after a NUL would not count.
  if (password.find('\0') != std::string::npos)
    return Fail(trace::Error("password holds a NUL byte"));
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  // Null random bytes: libxcrypt draws the salt from the system's source.
  if (!crypt_gensalt_rn(kScheme, 0, nullptr, 0, setting.data(), setting.size()))
    return Fail(trace::Errorf("password salt: {}", std::strerror(errno)));
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_r(password.c_str(), setting.data(), data.get());
  // A failed crypt answers null or a text that starts with "*".
  if (!h || h[0] == '*') return Fail(trace::Errorf("password hash: {}", std::strerror(errno)));
  std::string out(h);
  explicit_bzero(data.get(), sizeof(crypt_data));
  return out;
}

bool VerifyPassword(const std::string& password, const std::string& stored) {
  if (IsLegacyDigest(stored)) return EqualConstantTime(HexSHA512(password), stored);
  if (stored.empty() || stored[0] != '$' || password.find('\0') != std::string::npos) return false;
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_r(password.c_str(), stored.c_str(), data.get());
  bool ok = h && h[0] != '*' && EqualConstantTime(h, stored);
  explicit_bzero(data.get(), sizeof(crypt_data));
  return ok;
}

void VerifyNoUser(const std::string& password) {
  // Made once, of a password nobody knows, by the same code as every stored
  // hash; should that fail, the setting alone still costs the same.
  static const std::string dummy = [] {
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    if (!crypt_gensalt_rn(kScheme, 0, nullptr, 0, setting.data(), setting.size()))
      return std::string(kScheme);
    auto h = PasswordHash(std::string(setting.data()));
    return h ? *h : std::string(setting.data());
  }();
  std::ignore = VerifyPassword(password, dummy);
}

}  // namespace orvo::plugins::userdb::pgsql::tools
