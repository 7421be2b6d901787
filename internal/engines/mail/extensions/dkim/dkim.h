// DKIM (RFC 6376) for the mail domains: each domain may have one RSA signing
// key, kept with its selector in the settings database; the DNS record the
// administrator publishes for it; and the signature of an outgoing message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace orvo::engines::mail::extensions::dkim {

using common::Context;

// "no dkim key for domain": the domain has no key; its mail goes unsigned.
extern const orvo::Error ErrNoDkimKeyForDomain;

// An RSA private key.
using PrivateKey = std::shared_ptr<EVP_PKEY>;

// Makes a new RSA key of the given size and stores it (PKCS#1 PEM) with the
// selector for the domain, replacing any earlier key.
orvo::Error GenereateNewDkimKeyForDomain(const Context& ctx, const std::string& domain,
                                         const std::string& selector, int64_t bits);
// The domain's key and selector; ErrNoDkimKeyForDomain when it has none.
orvo::Result<std::pair<PrivateKey, std::string>> GetPrivKeySelector(const Context& ctx,
                                                                    const std::string& domain);
// The zone-file line of the domain's public key:
//   <selector>._domainkey.<domain>.<TAB>IN<TAB>TXT<TAB>"v=DKIM1; h=sha256; k=rsa; p=..."
// The value is written as quoted strings of at most 255 bytes each (a DNS
// character-string holds no more; the record's value is their
// concatenation), so a 2048-bit key gives two strings.
orvo::Result<std::string> GetDnsTxt(const Context& ctx, const std::string& domain);
orvo::Error RemoveDomainKey(const Context& ctx, const std::string& domain);
// Moves the key and selector of oldDomain to newDomain in one step of the
// settings database; nothing when oldDomain has no key.
orvo::Error MoveDomainKey(const Context& ctx, const std::string& oldDomain,
                          const std::string& newDomain);

// Key texts, for tests and the functions above.
orvo::Result<std::string> EncodePrivateKeyPEM(const PrivateKey& key);
orvo::Result<PrivateKey> ParsePrivateKeyPEM(std::string_view pem);
// The public key as DER SubjectPublicKeyInfo in standard base64.
orvo::Result<std::string> PublicKeyBase64(const PrivateKey& key);

// The header fields a signature covers, in this order.
extern const char* const kSignedHeaders[19];

// The message (header and body, CRLF or LF line ends) with a
// "DKIM-Signature" field in front: rsa-sha256, relaxed/relaxed, signing
// domain d and selector s, over the fields of kSignedHeaders; the message
// itself is unchanged. timestamp is the t= tag (seconds since 1970).
orvo::Result<std::string> Sign(std::string_view message, const std::string& domain,
                               const std::string& selector, const PrivateKey& key,
                               int64_t timestamp);

}  // namespace orvo::engines::mail::extensions::dkim
