// An in-memory cache whose entries each live for their own time. A read may
// move an entry's expiry forward or not, as set per cache; the expiry loop
// (Start, run in a task of the owner's, until Stop) removes entries once
// their time is up and tells the eviction callbacks. Safe for any number of
// tasks at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvo::common::ttlcache {

using Clock = std::chrono::steady_clock;

enum class EvictionReason { Deleted, Expired };

// Set with this lifetime: the cache's default; a default of zero (and a
// lifetime of zero given to Set without a default) means no expiry.
inline constexpr Clock::duration DefaultTTL = Clock::duration::zero();

struct Options {
  Clock::duration TTL = Clock::duration::zero();  // default lifetime
  bool DisableTouchOnHit = false;                 // reads leave the expiry alone
  std::function<Clock::time_point()> Now;         // the clock; steady_clock when empty
};

template <class K, class V>
class Cache {
 public:
  using EvictionFunc = std::function<void(EvictionReason, const K&, const V&)>;

  explicit Cache(Options o = {}) : opt_(std::move(o)) {
    if (!opt_.Now) opt_.Now = [] { return Clock::now(); };
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores value under key for ttl (DefaultTTL: the cache's default),
  // replacing an entry of that key without an eviction.
  void Set(const K& key, V value, Clock::duration ttl = DefaultTTL) {
    {
      std::lock_guard lk(mu_);
      if (ttl == DefaultTTL) ttl = opt_.TTL;
      auto it = items_.find(key);
      if (it != items_.end()) Unschedule(it);
      Item& item = items_[key];
      item.value = std::move(value);
      item.ttl = ttl;
      Schedule(items_.find(key));
    }
    cv_.notify_all();
  }

  // The value of a live entry; an expired entry reads as absent even before
  // the loop has removed it.
  std::optional<V> Get(const K& key) {
    std::lock_guard lk(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second)) return std::nullopt;
    if (!opt_.DisableTouchOnHit && it->second.ttl > Clock::duration::zero()) {
      Unschedule(it);
      Schedule(it);
      // A later expiry never needs the loop to wake sooner.
    }
    return it->second.value;
  }

  bool Has(const K& key) const {
    std::lock_guard lk(mu_);
    auto it = items_.find(key);
    return it != items_.end() && !Expired(it->second);
  }

  void Delete(const K& key) {
    std::vector<std::pair<K, V>> gone;
    {
      std::lock_guard lk(mu_);
      auto it = items_.find(key);
      if (it == items_.end()) return;
      Unschedule(it);
      gone.emplace_back(it->first, std::move(it->second.value));
      items_.erase(it);
    }
    Notify(EvictionReason::Deleted, gone);
  }

  void DeleteAll() {
    std::vector<std::pair<K, V>> gone;
    {
      std::lock_guard lk(mu_);
      for (auto& [k, item] : items_) gone.emplace_back(k, std::move(item.value));
      items_.clear();
      expiries_.clear();
    }
    Notify(EvictionReason::Deleted, gone);
  }

  // Live entries and entries whose time is up but that the loop has not
  // removed yet.
  size_t Len() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

  // Registers fn for every eviction; the id removes it again.
  uint64_t OnEviction(EvictionFunc fn) {
    std::lock_guard lk(cbMu_);
    uint64_t id = nextCb_++;
    callbacks_.emplace(id, std::move(fn));
    return id;
  }
  void RemoveOnEviction(uint64_t id) {
    std::lock_guard lk(cbMu_);
    callbacks_.erase(id);
  }

  // The expiry loop: blocks, removing entries as their time comes, until
  // Stop. A cache that was stopped does not start again.
  void Start() {
    std::unique_lock lk(mu_);
    while (!stopped_) {
      std::vector<std::pair<K, V>> gone;
      auto now = opt_.Now();
      while (!expiries_.empty() && expiries_.begin()->first <= now) {
        auto it = items_.find(expiries_.begin()->second);
        expiries_.erase(expiries_.begin());
        if (it == items_.end()) continue;
        gone.emplace_back(it->first, std::move(it->second.value));
        items_.erase(it);
      }
      if (!gone.empty()) {
        lk.unlock();
        Notify(EvictionReason::Expired, gone);
        lk.lock();
        continue;
      }
      if (expiries_.empty())
        cv_.wait(lk);
      else
        cv_.wait_for(lk, expiries_.begin()->first - now);
    }
  }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct Item {
    V value;
    Clock::duration ttl{};
    std::optional<Clock::time_point> expiresAt;
  };
  using Items = std::unordered_map<K, Item>;

  bool Expired(const Item& i) const { return i.expiresAt && *i.expiresAt <= opt_.Now(); }

  void Schedule(typename Items::iterator it) {
    if (it->second.ttl <= Clock::duration::zero()) {
      it->second.expiresAt.reset();
      return;
    }
    it->second.expiresAt = opt_.Now() + it->second.ttl;
    expiries_.emplace(*it->second.expiresAt, it->first);
  }
  void Unschedule(typename Items::iterator it) {
    if (!it->second.expiresAt) return;
    auto range = expiries_.equal_range(*it->second.expiresAt);
    for (auto e = range.first; e != range.second; ++e)
      if (e->second == it->first) {
        expiries_.erase(e);
        break;
      }
  }

  void Notify(EvictionReason why, const std::vector<std::pair<K, V>>& gone) {
    if (gone.empty()) return;
    std::vector<EvictionFunc> fns;
    {
      std::lock_guard lk(cbMu_);
      for (auto& [id, fn] : callbacks_) fns.push_back(fn);
    }
    for (const auto& [k, v] : gone)
      for (auto& fn : fns) fn(why, k, v);
  }

  Options opt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Items items_;
  std::multimap<Clock::time_point, K> expiries_;
  bool stopped_ = false;

  std::mutex cbMu_;
  uint64_t nextCb_ = 1;
  std::map<uint64_t, EvictionFunc> callbacks_;
};

}  // namespace orvo::common::ttlcache
