// The answers of the LDAP user directory kept in memory: nine caches whose
// keys all begin with the provider's source ID, so the LDAP providers of
// every mail domain share them. Only answers are kept, never errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/common/ttlcache/ttlcache.h"
#include "internal/types/directory.h"

namespace orvo::plugins::userdb::ldap::cache {

// A cached login: whether it was accepted, whether the user is a master
// user, and whether the master check was part of it (IsMaster means
// something only then).
struct AuthData {
  bool Res = false;
  bool IsMaster = false;
  bool MasterChecked = false;
};

using GALList = std::vector<std::shared_ptr<types::GALObjectInfo>>;
template <class V>
using Cache = common::ttlcache::Cache<std::string, V>;

class Holder {
 public:
  // key keys the password digests; now is the caches' clock
  // (steady_clock when empty).
  Holder(const common::Context& ctx, std::string key,
         std::function<common::ttlcache::Clock::time_point()> now);
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  Cache<AuthData> AuthCache;
  Cache<std::string> UbeCache;
  Cache<std::vector<std::string>> EaCache;
  Cache<std::string> NeCache;
  Cache<std::int64_t> UqCache;
  Cache<std::vector<std::string>> GroupListCache;  // a hit extends the entry
  Cache<bool> UserIsMemberOfCache;
  Cache<std::vector<std::string>> UserGroupsCache;
  Cache<GALList> GALCache;  // a hit extends the entry

  // The key of the password in AuthCache: its HMAC-SHA-512 under this
  // holder's random key, in lower-case hexadecimal.
  std::string PasswordDigest(const std::string& password) const;

 private:
  void Stop();

  std::string hmacKey_;
  common::Context ctx_;
  std::uint64_t cancelID_ = 0;
  std::vector<std::jthread> tasks_;
};

// A new holder with a fresh random digest key, whose expiry tasks end when
// ctx ends (or the holder goes).
orvo::Result<std::shared_ptr<Holder>> NewCache(
    const common::Context& ctx, std::function<common::ttlcache::Clock::time_point()> now = {});

// "%s|%s" and "%s|%s|%s".
std::string Key(const std::string& a, const std::string& b);
std::string Key(const std::string& a, const std::string& b, const std::string& c);

}  // namespace orvo::plugins::userdb::ldap::cache
