// A set of comparable members. Not synchronised: one task owns it at a time.
#pragma once

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace orvo::common::helpers::sets {

template <class T>
class Set {
 public:
  Set& Add(const T& m) {
    data_.insert(m);
    return *this;
  }
  Set& Del(const T& m) {
    data_.erase(m);
    return *this;
  }
  template <class Range>
  Set& Extend(const Range& list) {
    for (const auto& m : list) data_.insert(m);
    return *this;
  }
  template <class Range>
  Set& Exclude(const Range& list) {
    for (const auto& m : list) data_.erase(m);
    return *this;
  }
  bool Contains(const T& m) const { return data_.contains(m); }
  size_t Len() const { return data_.size(); }

  // The members in no defined order.
  std::vector<T> Get() const { return std::vector<T>(data_.begin(), data_.end()); }
  // The members sorted by less (not a stable sort).
  template <class Less>
  std::vector<T> Get(Less less) const {
    std::vector<T> out = Get();
    std::sort(out.begin(), out.end(), less);
    return out;
  }

 private:
  std::unordered_set<T> data_;
};

template <class T>
Set<T> NewSet() {
  return Set<T>();
}

}  // namespace orvo::common::helpers::sets
