// An in-memory cache whose entries each live for their own time. A read may
// move an entry's expiry forward or not, as set per cache; entries whose time
// is up are removed, and the eviction callbacks told, by the process's shared
// sweeper (SweepShared, until StopSweeping) or by an expiry loop of the
// cache's own (Start, run in a task of the owner's, until Stop). Safe for any
// number of tasks at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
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

// One task removes the expired entries of every cache that is handed to it,
// so that a cache costs no thread of its own. Each cache is swept when its
// next entry expires, as the cache tells.
class Sweeper {
 public:
  // Removes what has expired; returns how long until the next expiry, none
  // when nothing expires.
  using SweepFunc = std::function<std::optional<Clock::duration>()>;

  // The process's sweeper. Its thread starts with the first cache and is
  // never joined: it holds nothing of a cache once the cache is removed.
  static Sweeper& Shared() {
    static Sweeper* s = new Sweeper();
    return *s;
  }

  // Sweeps with fn from now on (the first time at once); the id names it.
  uint64_t Add(SweepFunc fn) {
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = nextId_++;
      entries_[id] = Entry{std::move(fn), Clock::now()};
      if (!thread_.joinable()) thread_ = std::jthread([this] { Run(); });
    }
    cv_.notify_all();
    return id;
  }
  // The cache of id has an entry that expires after d: it is swept then,
  // unless it is due sooner.
  void DueIn(uint64_t id, Clock::duration d) {
    auto at = Clock::now() + d;
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(id);
      if (it == entries_.end() || (it->second.due && *it->second.due <= at)) return;
      it->second.due = at;
    }
    cv_.notify_all();
  }
  // Stops sweeping id. After it returns its function is not running and will
  // not run again (a sweep in progress on the sweeper's thread is waited
  // for), unless it is called from inside that sweep.
  void Remove(uint64_t id) {
    std::unique_lock lk(mu_);
    entries_.erase(id);
    if (running_ == id && std::this_thread::get_id() != thread_.get_id())
      swept_.wait(lk, [&] { return running_ != id; });
  }

 private:
  struct Entry {
    SweepFunc fn;
    std::optional<Clock::time_point> due;
  };
  Sweeper() = default;

  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      auto next = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.due && (next == entries_.end() || *it->second.due < *next->second.due))
          next = it;
      if (next == entries_.end()) {
        cv_.wait(lk);
        continue;
      }
      // A copy: the entry may be removed or changed while this waits.
      auto at = *next->second.due;
      if (Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      uint64_t id = next->first;
      SweepFunc fn = next->second.fn;
      next->second.due.reset();
      running_ = id;
      lk.unlock();
      auto left = fn();
      lk.lock();
      running_ = 0;
      swept_.notify_all();
      auto it = entries_.find(id);
      // An expiry the cache reported meanwhile may be sooner.
      if (it != entries_.end() && left) {
        auto at = Clock::now() + *left;
        if (!it->second.due || at < *it->second.due) it->second.due = at;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable swept_;
  std::map<uint64_t, Entry> entries_;
  uint64_t nextId_ = 1;
  uint64_t running_ = 0;
  std::jthread thread_;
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
  ~Cache() { StopSweeping(); }

  // Stores value under key for ttl (DefaultTTL: the cache's default),
  // replacing an entry of that key without an eviction.
  void Set(const K& key, V value, Clock::duration ttl = DefaultTTL) {
    uint64_t sweep;
    {
      std::lock_guard lk(mu_);
      if (ttl == DefaultTTL) ttl = opt_.TTL;
      auto it = items_.find(key);
      if (it != items_.end()) Unschedule(it);
      Item& item = items_[key];
      item.value = std::move(value);
      item.ttl = ttl;
      Schedule(items_.find(key));
      sweep = sweepId_;
    }
    cv_.notify_all();
    if (sweep && ttl > Clock::duration::zero()) Sweeper::Shared().DueIn(sweep, ttl);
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

  // Removes the entries whose time is up and tells the eviction callbacks;
  // returns how long until the next expiry, none when nothing will expire.
  std::optional<Clock::duration> SweepExpired() {
    std::vector<std::pair<K, V>> gone;
    std::optional<Clock::duration> left;
    {
      std::lock_guard lk(mu_);
      auto now = opt_.Now();
      TakeExpired(now, gone);
      if (!expiries_.empty()) left = expiries_.begin()->first - now;
    }
    Notify(EvictionReason::Expired, gone);
    return left;
  }

  // Hands the cache to the shared sweeper until StopSweeping (or the end of
  // the cache); a second call does nothing.
  void SweepShared() {
    std::lock_guard lk(sweepMu_);
    if (sweepId_ || sweepEnded_) return;
    auto id = Sweeper::Shared().Add([this] { return SweepExpired(); });
    std::lock_guard lk2(mu_);
    sweepId_ = id;
  }
  // After it returns no sweep of this cache runs; it is not swept again.
  void StopSweeping() {
    std::lock_guard lk(sweepMu_);
    sweepEnded_ = true;
    uint64_t id;
    {
      std::lock_guard lk2(mu_);
      id = std::exchange(sweepId_, 0);
    }
    if (id) Sweeper::Shared().Remove(id);
  }

  // The expiry loop: blocks, removing entries as their time comes, until
  // Stop. A cache that was stopped does not start again.
  void Start() {
    std::unique_lock lk(mu_);
    while (!stopped_) {
      std::vector<std::pair<K, V>> gone;
      auto now = opt_.Now();
      TakeExpired(now, gone);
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

  // Moves the entries whose time is up at now into gone (under mu_).
  void TakeExpired(Clock::time_point now, std::vector<std::pair<K, V>>& gone) {
    while (!expiries_.empty() && expiries_.begin()->first <= now) {
      auto it = items_.find(expiries_.begin()->second);
      expiries_.erase(expiries_.begin());
      if (it == items_.end()) continue;
      gone.emplace_back(it->first, std::move(it->second.value));
      items_.erase(it);
    }
  }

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
  // The cache's entry in the shared sweeper (0: none); sweepMu_ orders
  // SweepShared and StopSweeping.
  uint64_t sweepId_ = 0;
  std::mutex sweepMu_;
  bool sweepEnded_ = false;

  std::mutex cbMu_;
  uint64_t nextCb_ = 1;
  std::map<uint64_t, EvictionFunc> callbacks_;
};

}  // namespace orvo::common::ttlcache
