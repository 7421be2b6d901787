#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "internal/common/trace/trace.h"
#include "internal/common/util/base64.h"
#include "internal/common/util/idna.h"
#include "internal/common/util/mailnet/sslerr.h"
#include "internal/engines/mail/extensions/dkim/dkim.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::engines::mail::extensions::dkim {

namespace trace = common::trace;
namespace mailnet = common::util::mailnet;
namespace settingsdb = plugins::settingsdb;

const orvo::Error ErrNoDkimKeyForDomain = orvo::NewError("no dkim key for domain");

namespace {

orvo::Result<settingsdb::PluginPtr> Store() {
  auto s = settingsdb::Settings.load();
  if (!s) return Fail(trace::Error("settings is nil"));
  return s;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The keys parsed last, by domain with the text they came from. Parsing a
// key takes a lock of the crypto library that every thread waits for, and a
// freshly parsed key signs at a third of the speed of one used before (its
// first signature prepares what the later ones reuse): a key parsed for each
// message made signing the slowest step of remote delivery. The stored text
// is still read for each message, so a new key signs from its first message.
class ParsedKeys {
 public:
  orvo::Result<PrivateKey> Get(const std::string& domain, const std::string& pem) {
    {
      std::lock_guard lk(mu_);
      auto it = keys_.find(domain);
      if (it != keys_.end() && it->second.first == pem) return it->second.second;
    }
    auto key = ParsePrivateKeyPEM(pem);
    if (!key) return key;
    std::lock_guard lk(mu_);
    // Domains come and go; the map is bounded by starting afresh.
    if (keys_.size() >= kMax) keys_.clear();
    keys_.insert_or_assign(domain, std::pair(pem, *key));
    return key;
  }

 private:
  static constexpr std::size_t kMax = 1024;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, PrivateKey>> keys_;
};

ParsedKeys& Parsed() {
  static ParsedKeys keys;
  return keys;
}

}  // namespace

orvo::Result<std::string> EncodePrivateKeyPEM(const PrivateKey& key) {
  if (!key) return Fail(trace::Error("encode private key returned nil"));
  // "type-specific" is PKCS#1 for RSA: the "RSA PRIVATE KEY" block.
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR,
                                                         "PEM", "type-specific", nullptr);
  if (!ectx) return Fail(trace::Errorf("encode private key: {}", mailnet::OpenSSLReason()));
  unsigned char* data = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ectx, &data, &len);
  OSSL_ENCODER_CTX_free(ectx);
  if (ok != 1 || !data || len == 0) {
    OPENSSL_free(data);
    ERR_clear_error();
    return Fail(trace::Error("encode private key returned nil"));
  }
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return pem;
}

orvo::Result<PrivateKey> ParsePrivateKeyPEM(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(trace::Errorf("read private key: {}", mailnet::OpenSSLReason()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long derLen = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &derLen) != 1) {
    ERR_clear_error();
    return Fail(trace::Error("failed to decode PEM block containing private key"));
  }
  std::string blockType = name ? name : "";
  std::string body(reinterpret_cast<char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (blockType != "RSA PRIVATE KEY")
    return Fail(trace::Errorf("unexpected PEM block type {}", blockType));
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
      &pkey, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (!dctx) return Fail(trace::Errorf("parse private key: {}", mailnet::OpenSSLReason()));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(body.data());
  size_t left = body.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  if (ok != 1 || !pkey) {
    EVP_PKEY_free(pkey);
    return Fail(trace::Errorf("parse private key: {}", mailnet::OpenSSLReason()));
  }
  return PrivateKey(pkey, EVP_PKEY_free);
}

orvo::Result<std::string> PublicKeyBase64(const PrivateKey& key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return Fail(trace::Errorf("encode public key: {}", mailnet::OpenSSLReason()));
  std::string out = common::util::Base64Encode(
      std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return out;
}

orvo::Error GenereateNewDkimKeyForDomain(const Context& ctx, const std::string& domain,
                                         const std::string& selector, int64_t bits) {
  if (bits <= 0 || bits > 16384) return trace::Errorf("invalid key size {}", bits);
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (!raw) return trace::Errorf("generate key: {}", mailnet::OpenSSLReason());
  PrivateKey key(raw, EVP_PKEY_free);
  auto pem = EncodePrivateKeyPEM(key);
  if (!pem) return trace::Trace(pem.error());
  auto s = Store();
  if (!s) return trace::Trace(s.error());
  return trace::Trace((*s)->SetDkimKeySelector(ctx, domain, *pem, selector));
}

orvo::Result<std::pair<PrivateKey, std::string>> GetPrivKeySelector(const Context& ctx,
                                                                    const std::string& domain) {
  auto s = Store();
  if (!s) return trace::Failure(s);
  auto ks = (*s)->GetDkimKeySelector(ctx, domain);
  if (!ks) return trace::Failure(ks);
  if (ks->Key.empty()) return Fail(trace::Trace(ErrNoDkimKeyForDomain));
  auto key = Parsed().Get(domain, ks->Key);
  if (!key) return trace::Failure(key);
  return std::pair<PrivateKey, std::string>(*key, ks->Selector);
}

orvo::Result<std::string> GetDnsTxt(const Context& ctx, const std::string& domain) {
  auto ks = GetPrivKeySelector(ctx, domain);
  if (!ks) return trace::Failure(ks);
  auto pub = PublicKeyBase64(ks->first);
  if (!pub) return trace::Failure(pub);
  auto name =
      common::util::IdnaDomainToPunycode(fmt::format("{}._domainkey.{}.", ks->second, domain));
  if (!name) return trace::Failure(name);
  std::string value = "v=DKIM1; h=sha256; k=rsa; p=" + *pub;
  std::string quoted;
  for (size_t i = 0; i < value.size(); i += 255) {
    if (!quoted.empty()) quoted += ' ';
    quoted += '"' + value.substr(i, 255) + '"';
  }
  return fmt::format("{}\tIN\tTXT\t{}", *name, quoted);
}

orvo::Error RemoveDomainKey(const Context& ctx, const std::string& domain) {
  auto s = Store();
  if (!s) return trace::Trace(s.error());
  return trace::Trace((*s)->DeleteDkimKeySelector(ctx, domain));
}

orvo::Error MoveDomainKey(const Context& ctx, const std::string& oldDomain,
                          const std::string& newDomain) {
  auto s = Store();
  if (!s) return trace::Trace(s.error());
  return trace::Trace((*s)->MoveDkimKeySelector(ctx, oldDomain, newDomain));
}

}  // namespace orvo::engines::mail::extensions::dkim
