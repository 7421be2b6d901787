/*
 * Runs the in-memory answer caches of the directory plugin and builds their keys. A holder starts
 * one expiry thread for each cache and stops them all when its context is cancelled or when it is
 * destroyed, whichever comes first. Its random key lives as long as it does, so password digests
 * made by one holder mean nothing to another.
 */
#include "internal/plugins/userdb/ldap/cache/cache.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "internal/common/trace/trace.h"

namespace orvo::plugins::userdb::ldap::cache {

namespace ttl = common::ttlcache;

namespace {

// The option is stated the other way round in ttlcache, hence the negation. With touchOnHit false
// an entry ends at its set time however often it is read, so a busy key is still asked again.
ttl::Options Opts(std::function<ttl::Clock::time_point()> now, bool touchOnHit) {
  ttl::Options o;
  o.DisableTouchOnHit = !touchOnHit;
  o.Now = std::move(now);
  return o;
}

}  // namespace

Holder::Holder(const common::Context& ctx, std::string key,
               std::function<ttl::Clock::time_point()> now)
    : AuthCache(Opts(now, false)),
      UbeCache(Opts(now, false)),
      EaCache(Opts(now, false)),
      NeCache(Opts(now, false)),
      UqCache(Opts(now, false)),
      GroupListCache(Opts(now, true)),
      UserIsMemberOfCache(Opts(now, false)),
      UserGroupsCache(Opts(now, false)),
      GALCache(Opts(now, true)),
      hmacKey_(std::move(key)),
      ctx_(ctx) {
  // Start() runs on a thread of its own and has to return after Stop(), or the join in the
  // destructor would wait for ever.
  auto run = [this](auto& c) { tasks_.emplace_back([&c] { c.Start(); }); };
  run(AuthCache);
  run(UbeCache);
  run(EaCache);
  run(NeCache);
  run(UqCache);
  run(GroupListCache);
  run(UserIsMemberOfCache);
  run(UserGroupsCache);
  run(GALCache);
  // Registered last, when all the threads have been created. The ID is kept so that the destructor
  // can withdraw the callback.
  cancelID_ = ctx_.OnCancel([this] { Stop(); });
}

// The callback goes first, so that a later cancel cannot reach a dead holder. Stop() must precede
// the join, because it is what ends the threads.
Holder::~Holder() {
  ctx_.RemoveOnCancel(cancelID_);
  Stop();
  tasks_.clear();  // joins
}

// May run twice, once on cancel and again from the destructor, so stopping a cache a second time
// must do no harm.
void Holder::Stop() {
  AuthCache.Stop();
  UbeCache.Stop();
  EaCache.Stop();
  NeCache.Stop();
  UqCache.Stop();
  GroupListCache.Stop();
  UserIsMemberOfCache.Stop();
  UserGroupsCache.Stop();
  GALCache.Stop();
}

// SHA-512 gives 64 bytes, so the text is 128 characters long. Each byte is written high half
// first: 0x3f becomes "3f".
std::string Holder::PasswordDigest(const std::string& password) const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha512(), hmacKey_.data(), static_cast<int>(hmacKey_.size()),
       reinterpret_cast<const unsigned char*>(password.data()), password.size(), md, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xf];
  }
  return out;
}

orvo::Result<std::shared_ptr<Holder>> NewCache(const common::Context& ctx,
                                               std::function<ttl::Clock::time_point()> now) {
  unsigned char key[32];
  // Without random bytes every password would be keyed the same way.
  if (RAND_bytes(key, sizeof key) != 1)
    return Fail(common::trace::Error("no random bytes for the password digest key"));
  return std::make_shared<Holder>(ctx, std::string(reinterpret_cast<const char*>(key), sizeof key),
                                  std::move(now));
}

std::string Key(const std::string& a, const std::string& b) { return a + "|" + b; }

std::string Key(const std::string& a, const std::string& b, const std::string& c) {
  return a + "|" + b + "|" + c;
}

}  // namespace orvo::plugins::userdb::ldap::cache
