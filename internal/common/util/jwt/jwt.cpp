/*
 * Signs and verifies tokens made of three base64url parts joined by dots. Signing serializes the
 * claims, encodes them behind a fixed header and appends the HMAC of that text; parsing splits the
 * token, checks the header, recomputes the HMAC over the received text and only then reads the
 * claims and their times. Both directions share Mac, which covers the encoded characters and not
 * the JSON, so key order and spacing inside the JSON do not matter to verification.
 */
#include "internal/common/util/jwt/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cmath>
#include <optional>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/base64.h"

namespace orvo::common::util::jwt {

namespace json = boost::json;
namespace trace = common::trace;
using util::Base64Alphabet;

const orvo::Error ErrTokenMalformed = orvo::NewError("token is malformed");
const orvo::Error ErrSignatureInvalid = orvo::NewError("signature is invalid");
const orvo::Error ErrTokenExpired = orvo::NewError("token is expired");
const orvo::Error ErrTokenNotValidYet = orvo::NewError("token is not valid yet");
const orvo::Error ErrInvalidClaims = orvo::NewError("token has invalid claims");

namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// Base64url without padding, as tokens carry their parts.
std::string Encode(std::string_view data) {
  std::string s = util::Base64Encode(data, Base64Alphabet::URL);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::optional<std::string> Decode(std::string_view part) {
  // Four characters carry three bytes, so a last group of two or three still yields bytes, while a
  // single one holds just 6 bits. A length of 5 is refused; 6 and 7 go on.
  if (part.size() % 4 == 1) return std::nullopt;
  // Refuses padding, line ends and the + and / of standard base64 before the decoder sees them.
  for (char c : part) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  std::string padded(part);
  // Restores the padding that Encode strips: 6 characters get 2 signs, 7 get 1, and the outer % 4
  // turns the 4 of a full group into 0.
  padded.append((4 - padded.size() % 4) % 4, '=');
  std::string out;
  if (util::Base64Decode(padded, out, Base64Alphabet::URL)) return std::nullopt;
  return out;
}

// Gives the raw digest bytes, 32 for SHA-256, not hex text.
std::string Mac(std::string_view signingInput, std::string_view key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), md.data(),
       &len);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

std::optional<json::object> ObjectOf(const std::string& text) {
  auto v = jsoncodec::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return v->get_object();
}

// A NumericDate claim in seconds; none when absent, an error when it is no
// number.
orvo::Result<std::optional<double>> NumericDate(const json::object& claims, std::string_view key) {
  auto it = claims.find(key);
  // A JSON null counts as absent, so {"exp":null} sets no limit.
  if (it == claims.end() || it->value().is_null()) return std::nullopt;
  const auto& v = it->value();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double() && std::isfinite(v.get_double())) return v.get_double();
  return trace::Failure(ErrInvalidClaims);
}

}  // namespace

orvo::Result<std::string> SignHS256(const json::object& claims, std::string_view key) {
  auto payload = jsoncodec::Serialize(claims);
  if (!payload) return trace::Failure(payload);
  std::string input = Encode(kHeader) + "." + Encode(*payload);
  return input + "." + Encode(Mac(input, key));
}

orvo::Result<json::object> ParseHS256(std::string_view token, std::string_view key, Time now) {
  auto dot1 = token.find('.');
  // Exactly two dots are required. Without a first one the second search is skipped, since npos +
  // 1 would wrap to 0 and search from the start again.
  auto dot2 = dot1 == token.npos ? token.npos : token.find('.', dot1 + 1);
  if (dot2 == token.npos || token.find('.', dot2 + 1) != token.npos)
    return trace::Failure(ErrTokenMalformed);
  auto headerText = Decode(token.substr(0, dot1));
  auto payloadText = Decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = Decode(token.substr(dot2 + 1));
  if (!headerText || !payloadText || !sig) return trace::Failure(ErrTokenMalformed);
  auto header = ObjectOf(*headerText);
  if (!header) return trace::Failure(ErrTokenMalformed);

  auto alg = header->find("alg");
  if (alg == header->end() || !alg->value().is_string() || alg->value().get_string() != "HS256") {
    // The name is only for the message: a missing alg shows as <nil>, one that is no string as its
    // JSON text.
    std::string name = alg == header->end()       ? "<nil>"
                       : alg->value().is_string() ? std::string(alg->value().get_string())
                                                  : json::serialize(alg->value());
    return Fail(trace::Errorf("unexpected signing method: {}", name));
  }

  std::string want = Mac(token.substr(0, dot2), key);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so the timing does not tell how
  // many matched. It reads want.size() bytes from both sides, so the sizes must be compared first.
  if (sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0)
    return trace::Failure(ErrSignatureInvalid);

  auto claims = ObjectOf(*payloadText);
  if (!claims) return trace::Failure(ErrTokenMalformed);
  double nowSec = std::chrono::duration<double>(now.time_since_epoch()).count();
  auto exp = NumericDate(*claims, "exp");
  if (!exp) return Fail(exp.error());
  // The limit itself is already too late: with exp 1700000000 the token passes at 1699999999.9 and
  // fails at 1700000000.
  if (*exp && !(nowSec < **exp)) return trace::Failure(ErrTokenExpired);
  auto nbf = NumericDate(*claims, "nbf");
  if (!nbf) return Fail(nbf.error());
  // Here the limit itself is allowed: nbf 1700000000 passes at 1700000000. A token that fails both
  // checks reports the expiry.
  if (*nbf && nowSec < **nbf) return trace::Failure(ErrTokenNotValidYet);
  return *claims;
}

}  // namespace orvo::common::util::jwt
