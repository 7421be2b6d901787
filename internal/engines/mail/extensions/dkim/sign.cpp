// The signature of RFC 6376 with the relaxed canonicalization of header and
// body.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "internal/common/trace/trace.h"
#include "internal/common/util/base64.h"
#include "internal/common/util/mailnet/sslerr.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/extensions/dkim/dkim.h"

namespace orvo::engines::mail::extensions::dkim {

namespace trace = common::trace;
namespace mailnet = common::util::mailnet;

const char* const kSignedHeaders[19] = {
    "From",        "Reply-To",    "Subject",          "Date",           "To",          "Cc",
    "Resent-Date", "Resent-From", "Resent-To",        "Resent-Cc",      "In-Reply-To", "References",
    "List-Id",     "List-Help",   "List-Unsubscribe", "List-Subscribe", "List-Post",   "List-Owner",
    "List-Archive"};

namespace {

bool IsWSP(char c) { return c == ' ' || c == '\t'; }

// The lines of a text without their line ends (CRLF or a bare LF). A text
// ending in a line end gives no empty last line.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = nl == std::string_view::npos ? s : s.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// Runs of blanks as one space, none at the end; none at the start either
// unless leading says so (a body line keeps one, a field value none).
std::string SquashWSP(std::string_view s, bool leading) {
  std::string out;
  out.reserve(s.size());
  bool blank = false;
  for (char c : s) {
    if (IsWSP(c)) {
      blank = true;
      continue;
    }
    if (blank && (leading || !out.empty())) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// One header field in relaxed form: the name in lower case, no blanks around
// the colon, the value unfolded with runs of blanks as one space.
std::string RelaxedHeader(std::string_view field) {
  auto colon = field.find(':');
  std::string_view name = field.substr(0, colon);
  while (!name.empty() && IsWSP(name.back())) name.remove_suffix(1);
  std::string value;
  if (colon != std::string_view::npos) {
    for (char c : field.substr(colon + 1))
      if (c != '\r' && c != '\n') value += c;
  }
  return common::util::ToLower(name) + ":" + SquashWSP(value, false) + "\r\n";
}

// The body in relaxed form: blanks squashed per line, empty lines at the end
// dropped, every line ended with CRLF.
std::string RelaxedBody(std::string_view body) {
  auto lines = Lines(body);
  std::vector<std::string> canon;
  canon.reserve(lines.size());
  for (auto l : lines) canon.push_back(SquashWSP(l, true));
  while (!canon.empty() && canon.back().empty()) canon.pop_back();
  std::string out;
  out.reserve(body.size());
  for (const auto& l : canon) {
    out += l;
    out += "\r\n";
  }
  return out;
}

orvo::Result<std::string> Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1)
    return Fail(trace::Errorf("dkim: digest: {}", mailnet::OpenSSLReason()));
  return std::string(reinterpret_cast<char*>(md), n);
}

orvo::Result<std::string> RsaSha256(const PrivateKey& key, std::string_view data) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return Fail(trace::Errorf("dkim: sign: {}", mailnet::OpenSSLReason()));
  std::string sig;
  size_t len = 0;
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return Fail(trace::Errorf("dkim: sign: {}", mailnet::OpenSSLReason()));
  return sig;
}

// Appends text to a field being folded at about 76 columns: a break (CRLF
// and a space) goes before a piece that would pass the limit.
void Fold(std::string& field, size_t& col, std::string_view piece) {
  if (col > 1 && col + piece.size() > 76) {
    field += "\r\n ";
    col = 1;
  }
  field += piece;
  col += piece.size();
}

}  // namespace

orvo::Result<std::string> Sign(std::string_view message, const std::string& domain,
                               const std::string& selector, const PrivateKey& key,
                               int64_t timestamp) {
  if (!key) return Fail(trace::Error("dkim: no key"));
  // The header ends at the first empty line; a message without one is all
  // header with an empty body.
  size_t headerEnd = message.size(), bodyStart = message.size();
  for (size_t pos = 0; pos < message.size();) {
    auto nl = message.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = message.substr(pos, nl - pos);
    if (line.empty() || line == "\r") {
      headerEnd = pos;
      bodyStart = nl + 1;
      break;
    }
    pos = nl + 1;
  }
  std::string_view header = message.substr(0, headerEnd);
  std::string_view body = message.substr(bodyStart);

  // The fields with their continuation lines, in order.
  std::vector<std::string> fields;
  for (auto line : Lines(header)) {
    if (!line.empty() && IsWSP(line.front()) && !fields.empty()) {
      fields.back() += "\r\n";
      fields.back() += line;
    } else {
      fields.emplace_back(line);
    }
  }
  // Each name of the list takes the last instance of that field not taken
  // yet; a name without one signs its absence.
  std::map<std::string, std::vector<size_t>> byName;
  for (size_t i = 0; i < fields.size(); ++i) {
    auto colon = fields[i].find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = std::string_view(fields[i]).substr(0, colon);
    while (!name.empty() && IsWSP(name.back())) name.remove_suffix(1);
    byName[common::util::ToLower(name)].push_back(i);
  }
  std::string signedData;
  std::string hTag;
  for (const char* name : kSignedHeaders) {
    if (!hTag.empty()) hTag += ':';
    hTag += name;
    auto it = byName.find(common::util::ToLower(name));
    if (it == byName.end() || it->second.empty()) continue;
    signedData += RelaxedHeader(fields[it->second.back()]);
    it->second.pop_back();
  }

  auto bh = Sha256(RelaxedBody(body));
  if (!bh) return trace::Failure(bh);
  std::string field = "DKIM-Signature:";
  size_t col = field.size();
  std::vector<std::string> tags = {" v=1;",
                                   " a=rsa-sha256;",
                                   " c=relaxed/relaxed;",
                                   " d=" + domain + ";",
                                   " s=" + selector + ";",
                                   fmt::format(" t={};", timestamp)};
  for (const auto& t : tags) Fold(field, col, t);
  Fold(field, col, " h=");
  for (size_t i = 0, start = 0; i <= hTag.size(); ++i) {
    if (i == hTag.size() || hTag[i] == ':') {
      Fold(field, col, std::string_view(hTag).substr(start, i + 1 - start - (i == hTag.size())));
      start = i + 1;
    }
  }
  Fold(field, col, ";");
  Fold(field, col, " bh=" + common::util::Base64Encode(*bh) + ";");
  Fold(field, col, " b=");
  // The signature covers the chosen fields and then this field with an
  // empty b= value, without its final line end.
  std::string own = RelaxedHeader(field);
  own.resize(own.size() - 2);
  auto sig = RsaSha256(key, signedData + own);
  if (!sig) return trace::Failure(sig);
  std::string b = common::util::Base64Encode(*sig);
  for (size_t i = 0; i < b.size(); i += 64) Fold(field, col, std::string_view(b).substr(i, 64));
  field += "\r\n";
  std::string out;
  out.reserve(field.size() + message.size());
  out += field;
  out += message;
  return out;
}

}  // namespace orvo::engines::mail::extensions::dkim
