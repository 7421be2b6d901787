// Small tools used across the server: the normalising split of an e-mail
// address, random letter keys and the sealing of short texts with AES-GCM.
// Errors come back as they arise, untraced; callers trace them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/trace/error.h"

namespace orvo::common::util::tools {

struct EmailParts {
  std::string Email;      // trimmed and lower-cased
  std::string LocalPart;  // up to the first "@"
  std::string Domain;     // between the first and the second "@", empty without one
};

// Every address is compared and looked up in this form.
EmailParts SplitEmail(std::string_view email);
std::string GetDomain(std::string_view email);

// Exactly length letters of A-Z and a-z, each drawn uniformly from a
// cryptographically secure source.
std::string GenRandomString(uint64_t length);

// The one error text of the sealing that is the tools' own.
extern const orvo::Error ErrCiphertextTooShort;  // "ciphertext too short"

// Seals text under key (16, 24 or 32 bytes: AES-128/192/256 in GCM mode) with
// a fresh 12-byte nonce; the result is standard base64 of nonce, ciphertext
// and tag.
orvo::Result<std::string> EncryptString(std::string_view text, std::string_view key);
// Opens what EncryptString made; a wrong key or any changed byte is refused.
orvo::Result<std::string> DecryptString(std::string_view sealed, std::string_view key);

}  // namespace orvo::common::util::tools
