#include "internal/common/util/tools/tools.h"

#include <array>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <utf8proc.h>

namespace orvo::common::util::tools {

namespace {

constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

bool IsSpace(int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point at s[i]; invalid bytes come back as U+FFFD of
// length 1, as the address comparison elsewhere treats them.
int32_t Next(std::string_view s, size_t i, size_t* len) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    *len = 1;
    return -1;
  }
  *len = static_cast<size_t>(n);
  return cp;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n;
    int32_t c = Next(s, b, &n);
    if (!IsSpace(c)) break;
    b += n;
  }
  s.remove_prefix(b);
  // Walk forward remembering the end of the last non-space character, so
  // multi-byte spaces at the end are found without decoding backwards.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    int32_t c = Next(s, i, &n);
    i += n;
    if (!IsSpace(c)) end = i;
  }
  return s.substr(0, end);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    int32_t c = Next(s, i, &n);
    i += n;
    if (c >= 0 && c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      continue;
    }
    if (c < 0) c = 0xFFFD;
    utf8proc_uint8_t buf[4];
    auto m = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
  }
  return out;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  if (in.size() - i == 1) {
    uint32_t v = b(i) << 16;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return out;
}

// Standard base64 with padding; line breaks are ignored, anything else that
// is out of place is refused with the offset of the offending byte.
orvo::Result<std::string> Base64Decode(std::string_view in) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  auto bad = [](size_t at) { return orvo::Wrapf("illegal base64 data at input byte {}", at); };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t quad[4];
  size_t filled = 0, pad = 0, lastPos = 0;
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    lastPos = i;
    if (pad > 0) {
      if (c != '=' || filled + pad >= 4) return Fail(bad(i));
      pad++;
      continue;
    }
    if (c == '=') {
      if (filled < 2) return Fail(bad(i));
      pad = 1;
      continue;
    }
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(bad(i));
    quad[filled++] = static_cast<uint32_t>(v);
    if (filled == 4) {
      uint32_t x = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out += {static_cast<char>(x >> 16), static_cast<char>(x >> 8), static_cast<char>(x)};
      filled = 0;
    }
  }
  if (pad > 0) {
    if (filled + pad != 4) return Fail(bad(lastPos + 1));
    uint32_t x = (quad[0] << 18) | (quad[1] << 12) | (filled == 3 ? quad[2] << 6 : 0);
    out.push_back(static_cast<char>(x >> 16));
    if (filled == 3) out.push_back(static_cast<char>(x >> 8));
  } else if (filled != 0) {
    return Fail(bad(lastPos + 1));
  }
  return out;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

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
  p.Email = ToLower(TrimSpace(email));
  std::string_view e = p.Email;
  size_t at = e.find('@');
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
      if (b >= kLimit) continue;
      out.push_back(kLetters[b % kLetters.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

orvo::Result<std::string> EncryptString(std::string_view text, std::string_view key) {
  auto cipher = GcmFor(key);
  if (!cipher) return Fail(cipher.error());
  std::string out(kNonceSize + text.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(o, kNonceSize) != 1) return Fail(orvo::NewError("crypto/rand: read failed"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, U(key), o) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonceSize, &n, U(text), static_cast<int>(text.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonceSize + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          o + kNonceSize + text.size()) != 1)
    return Fail(CipherFailure());
  return Base64Encode(out);
}

orvo::Result<std::string> DecryptString(std::string_view sealed, std::string_view key) {
  auto data = Base64Decode(sealed);
  if (!data) return Fail(data.error());
  auto cipher = GcmFor(key);
  if (!cipher) return Fail(cipher.error());
  if (data->size() < kNonceSize) return Fail(ErrCiphertextTooShort);
  auto authFailed = orvo::NewError("cipher: message authentication failed");
  if (data->size() < kNonceSize + kTagSize) return Fail(authFailed);
  std::string_view d = *data;
  std::string_view nonce = d.substr(0, kNonceSize);
  std::string_view body = d.substr(kNonceSize, d.size() - kNonceSize - kTagSize);
  std::string tag(d.substr(d.size() - kTagSize));
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, U(key), U(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &n, U(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return Fail(CipherFailure());
  if (EVP_DecryptFinal_ex(ctx.get(), o + n, &fin) != 1) return Fail(authFailed);
  return out;
}

}  // namespace orvo::common::util::tools
