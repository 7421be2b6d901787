/*
 * Normalises and splits e-mail addresses, draws random letters and seals short texts with AES-GCM
 * through OpenSSL. Both cipher directions choose the AES variant by key length and agree on one
 * layout, nonce then ciphertext then tag, wrapped in base64. Opening hands out plaintext after the
 * tag has been verified.
 */
#include "internal/common/util/tools/tools.h"

#include <array>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/util/text.h"

namespace orvo::common::util::tools {

namespace {

constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Lets the unique_ptr free the context on the early error returns too.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The key length alone picks the variant, and any other length is refused before a cipher context
// exists.
orvo::Result<const EVP_CIPHER*> GcmFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Fail(orvo::Wrapf("crypto/aes: invalid key size {}", key.size()));
  }
}

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

orvo::Error CipherFailure() { return orvo::NewError("cipher: operation failed"); }

}  // namespace

const orvo::Error ErrCiphertextTooShort = orvo::NewError("ciphertext too short");

EmailParts SplitEmail(std::string_view email) {
  EmailParts p;
  p.Email = util::ToLower(util::TrimSpace(email));
  // A view into p.Email, so that field must stay unchanged until the parts are copied out.
  std::string_view e = p.Email;
  size_t at = e.find('@');
  // Without an "@", at is npos and the whole address becomes the local part. For "a@b@c" the local
  // part is a and the domain b; the rest remains just in Email.
  p.LocalPart = std::string(e.substr(0, at));
  if (at != std::string_view::npos) {
    std::string_view rest = e.substr(at + 1);
    p.Domain = std::string(rest.substr(0, rest.find('@')));
  }
  return p;
}

std::string GetDomain(std::string_view email) { return SplitEmail(email).Domain; }

std::string GenRandomString(uint64_t length) {
  // 208 is the largest multiple of 52 that fits a byte: bytes above it are
  // thrown away so that every letter is equally likely.
  constexpr unsigned kLimit = 208;
  std::string out;
  out.reserve(length);
  unsigned char buf[256];
  while (out.size() < length) {
    if (RAND_bytes(buf, sizeof buf) != 1) std::abort();  // no secure source: nothing sound to do
    for (unsigned char b : buf) {
      // 207 % 52 is 51, the last letter; 208 would start again at A and favour the early letters.
      if (b >= kLimit) continue;
      out.push_back(kLetters[b % kLetters.size()]);
      // Stops in mid-buffer once the length is reached; otherwise the outer loop draws another 256
      // bytes. A length of 0 draws none.
      if (out.size() == length) break;
    }
  }
  return out;
}

orvo::Result<std::string> EncryptString(std::string_view text, std::string_view key) {
  auto cipher = GcmFor(key);
  if (!cipher) return Fail(cipher.error());
  // One buffer holds all three parts: a 5-byte text needs 12 + 5 + 16 = 33 bytes.
  std::string out(kNonceSize + text.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Written straight to the front of the output. GCM loses its protection if a nonce repeats under
  // the same key, hence a new draw per call.
  if (RAND_bytes(o, kNonceSize) != 1) return Fail(orvo::NewError("crypto/rand: read failed"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  // The chain stops at the first failure, so a null context is never used. No IV length is set
  // because 12 bytes is the GCM default. The tag can be read only after the final step, and GCM
  // ciphertext is as long as the text, which fixes its place.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, U(key), o) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonceSize, &n, U(text), static_cast<int>(text.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonceSize + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          o + kNonceSize + text.size()) != 1)
    return Fail(CipherFailure());
  return jsoncodec::Base64Encode(std::span(o, out.size()));
}

orvo::Result<std::string> DecryptString(std::string_view sealed, std::string_view key) {
  auto decoded = jsoncodec::Base64Decode(sealed);
  if (!decoded) return Fail(decoded.error());
  std::string_view d(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  auto cipher = GcmFor(key);
  if (!cipher) return Fail(cipher.error());
  // Fewer than 12 bytes cannot hold a nonce and get their own error.
  if (d.size() < kNonceSize) return Fail(ErrCiphertextTooShort);
  auto authFailed = orvo::NewError("cipher: message authentication failed");
  // From 12 to 27 bytes there is no room for a full tag. Returning here also keeps the body length
  // below from wrapping around; exactly 28 bytes means an empty text.
  if (d.size() < kNonceSize + kTagSize) return Fail(authFailed);
  std::string_view nonce = d.substr(0, kNonceSize);
  std::string_view body = d.substr(kNonceSize, d.size() - kNonceSize - kTagSize);
  // Copied because the OpenSSL control call takes a non-const pointer.
  std::string tag(d.substr(d.size() - kTagSize));
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  // The expected tag must be set before the final step, which does the comparison.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &n, U(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return Fail(CipherFailure());
  // out already holds decrypted bytes that are not yet authenticated, so a failure here must
  // discard them.
  if (EVP_DecryptFinal_ex(ctx.get(), o + n, &fin) != 1) return Fail(authFailed);
  return out;
}

}  // namespace orvo::common::util::tools
