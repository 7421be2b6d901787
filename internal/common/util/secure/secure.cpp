/*
 * Keeps one process-wide key behind a reader-writer lock and uses it to seal and open texts
 * through the AES-GCM tools. SetSealingKey has to succeed first; until then both directions fail
 * with ErrNoSealingKey. Key returns a copy, so the cipher work runs after the lock is released.
 */
#include "internal/common/util/secure/secure.h"

#include <mutex>
#include <shared_mutex>

#include "internal/common/util/tools/tools.h"

namespace orvo::common::util::secure {

namespace trace = common::trace;
namespace tools = common::util::tools;

const orvo::Error ErrNoSealingKey = orvo::NewError("token sealing key is not set");

namespace {

constexpr size_t kKeySize = 32;

std::shared_mutex keyMx;
// Empty means not installed; an installed key has exactly kKeySize bytes.
std::string sealingKey;

orvo::Result<std::string> Key() {
  std::shared_lock lk(keyMx);
  if (sealingKey.empty()) return trace::Failure(ErrNoSealingKey);
  return sealingKey;
}

}  // namespace

orvo::Error SetSealingKey(std::string key) {
  // Checked before anything is stored, so a refused key leaves the previous one in force.
  if (key.size() != kKeySize)
    return trace::Errorf("token sealing key must be {} bytes, not {}", kKeySize, key.size());
  std::unique_lock lk(keyMx);
  sealingKey = std::move(key);
  return {};
}

orvo::Result<std::string> SealText(std::string_view json) {
  auto key = Key();
  if (!key) return Fail(key.error());
  auto sealed = tools::EncryptString(json, *key);
  if (!sealed) return trace::Failure(sealed);
  return sealed;
}

orvo::Result<std::string> OpenText(std::string_view sealed) {
  auto key = Key();
  if (!key) return Fail(key.error());
  auto json = tools::DecryptString(sealed, *key);
  // "ciphertext too short" comes back as the tools give it.
  if (!json) {
    if (json.error() == tools::ErrCiphertextTooShort) return Fail(json.error());
    return trace::Failure(json);
  }
  return json;
}

}  // namespace orvo::common::util::secure
