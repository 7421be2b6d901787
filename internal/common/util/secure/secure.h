// Sealing of what the web tokens carry (the claims of access and refresh
// tokens): a value's JSON sealed with AES-256-GCM under the installation's
// token-sealing key, as standard base64 of nonce, ciphertext and tag.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/error.h"
#include "internal/common/trace/trace.h"

namespace orvo::common::util::secure {

// "token sealing key is not set": the web subsystem has not installed the
// installation's key yet.
extern const orvo::Error ErrNoSealingKey;

// Installs the installation's key: 32 bytes, the same on every node of a
// cluster, so that a token sealed on one node opens on any other.
orvo::Error SetSealingKey(std::string key);

// The sealed text of json; a fresh random nonce every time.
orvo::Result<std::string> SealText(std::string_view json);
// What SealText sealed; "ciphertext too short" when the decoded text is
// shorter than a nonce, an error for any changed byte or another key.
orvo::Result<std::string> OpenText(std::string_view sealed);

template <class T>
orvo::Result<std::string> EncryptData(const T& v) {
  auto json = common::jsoncodec::Marshal(v);
  if (!json) return common::trace::Failure(json);
  return SealText(*json);
}

template <class T>
orvo::Error DecryptData(std::string_view sealed, T& v) {
  auto json = OpenText(sealed);
  if (!json) return json.error();
  return common::trace::Trace(common::jsoncodec::Unmarshal(*json, v));
}

}  // namespace orvo::common::util::secure
