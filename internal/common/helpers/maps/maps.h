// Maps: SyncMap, a hash map under one read-write lock for maps that several
// tasks share, and listing helpers for ordinary maps. Listings come in no
// defined order.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvo::common::helpers::maps {

template <class K, class V>
struct MapItem {
  K Key;
  V Value;
  bool operator==(const MapItem&) const = default;
};

template <class Map>
auto Keys(const Map& m) {
  std::vector<typename Map::key_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

template <class Map>
auto Values(const Map& m) {
  std::vector<typename Map::mapped_type> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(v);
  return out;
}

template <class Map>
auto Items(const Map& m) {
  std::vector<MapItem<typename Map::key_type, typename Map::mapped_type>> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back({k, v});
  return out;
}

// Every operation holds the lock for its whole duration. The values are not
// guarded by it: a stored lock or handler is used by its taker outside it.
template <class K, class V>
class SyncMap {
 public:
  using Map = std::unordered_map<K, V>;

  // The value, or the empty value of V when the key is absent.
  V Get(const K& k) const {
    std::shared_lock lk(mx_);
    auto it = map_.find(k);
    return it == map_.end() ? V{} : it->second;
  }
  std::pair<V, bool> GetExist(const K& k) const {
    std::shared_lock lk(mx_);
    auto it = map_.find(k);
    if (it == map_.end()) return {V{}, false};
    return {it->second, true};
  }
  V GetDefault(const K& k, V def) const {
    std::shared_lock lk(mx_);
    auto it = map_.find(k);
    return it == map_.end() ? std::move(def) : it->second;
  }
  bool Exist(const K& k) const {
    std::shared_lock lk(mx_);
    return map_.contains(k);
  }
  size_t Len() const {
    std::shared_lock lk(mx_);
    return map_.size();
  }
  std::vector<K> Keys() const {
    std::shared_lock lk(mx_);
    return maps::Keys(map_);
  }
  std::vector<V> Values() const {
    std::shared_lock lk(mx_);
    return maps::Values(map_);
  }
  std::vector<MapItem<K, V>> Items() const {
    std::shared_lock lk(mx_);
    return maps::Items(map_);
  }

  SyncMap& Set(const K& k, V v) {
    std::unique_lock lk(mx_);
    map_.insert_or_assign(k, std::move(v));
    return *this;
  }
  SyncMap& Delete(const K& k) {
    std::unique_lock lk(mx_);
    map_.erase(k);
    return *this;
  }
  // The value and whether it was there; the key is gone afterwards.
  std::pair<V, bool> Pop(const K& k) {
    std::unique_lock lk(mx_);
    auto it = map_.find(k);
    if (it == map_.end()) return {V{}, false};
    std::pair<V, bool> out{std::move(it->second), true};
    map_.erase(it);
    return out;
  }
  // The stored value, or maker's result stored under k. The maker runs under
  // the write lock, so it is called once per key and must not use this map.
  template <class Maker>
  V GetOrSetFunc(const K& k, Maker&& maker) {
    std::unique_lock lk(mx_);
    auto it = map_.find(k);
    if (it != map_.end()) return it->second;
    return map_.emplace(k, maker()).first->second;
  }
  SyncMap& Reset() {
    std::unique_lock lk(mx_);
    map_ = Map();
    return *this;
  }
  // Stores every entry, taking the lock once per entry: another task may see
  // the update half done.
  template <class M>
  SyncMap& Update(const M& m) {
    for (const auto& [k, v] : m) Set(k, v);
    return *this;
  }
  std::shared_ptr<SyncMap> Copy() const {
    auto out = std::make_shared<SyncMap>();
    std::shared_lock lk(mx_);
    out->map_ = map_;
    return out;
  }

 private:
  mutable std::shared_mutex mx_;
  Map map_;
};

// A SyncMap is shared by reference between the tasks that use it.
template <class K, class V>
std::shared_ptr<SyncMap<K, V>> NewSyncMap() {
  return std::make_shared<SyncMap<K, V>>();
}

}  // namespace orvo::common::helpers::maps
