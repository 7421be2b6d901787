// List operations shared by the whole server, and UniqueSlice, an
// insertion-ordered list of unique items that counts how often each was
// added. Nothing here is synchronised. "In order" means in the order of the
// first list. The functions that run a function over every item are in
// parallel.h.
#pragma once

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvo::common::helpers::slices {

template <class T>
concept Hashable = requires(const T& t) {
  std::hash<T>{}(t);
};

namespace detail {
// Membership in a list, by hash when the items can be hashed.
template <class T>
class Lookup {
 public:
  explicit Lookup(const std::vector<T>& list) : list_(list) {
    if constexpr (Hashable<T>) set_.insert(list.begin(), list.end());
  }
  bool Has(const T& v) const {
    if constexpr (Hashable<T>)
      return set_.contains(v);
    else
      return std::find(list_.begin(), list_.end(), v) != list_.end();
  }

 private:
  const std::vector<T>& list_;
  std::conditional_t<Hashable<T>, std::unordered_set<T>, int> set_{};
};
}  // namespace detail

namespace detail {
// The items of a whose presence in any of the other lists is `present`.
template <class T, class... Lists>
std::vector<T> KeepByPresence(bool present, const std::vector<T>& a, const Lists&... others) {
  std::vector<Lookup<T>> in;
  (in.emplace_back(others), ...);
  std::vector<T> out;
  for (const auto& x : a)
    if (std::any_of(in.begin(), in.end(), [&](const auto& l) { return l.Has(x); }) == present)
      out.push_back(x);
  return out;
}
}  // namespace detail

// The items of a that occur in none of the other lists, in order, repeats kept.
template <class T, class... Lists>
std::vector<T> Difference(const std::vector<T>& a, const Lists&... others) {
  return detail::KeepByPresence(false, a, others...);
}

// The items of a that occur in at least one of the other lists, in order,
// repeats kept; the empty list when there are no other lists.
template <class T, class... Lists>
std::vector<T> Intersect(const std::vector<T>& a, const Lists&... others) {
  return detail::KeepByPresence(true, a, others...);
}

// Cuts the list into chunks of size items (the last one shorter) and returns
// fn(chunk number, chunk) for each, in order. A chunk is a view into the
// list. The size must be positive; otherwise nothing is called.
template <class T, class F>
auto Groups(const std::vector<T>& list, int size, F fn) {
  using R = std::invoke_result_t<F&, int, std::span<const T>>;
  std::vector<R> out;
  if (size <= 0) return out;
  std::span<const T> all(list);
  for (size_t start = 0, n = 0; start < all.size(); start += size, n++)
    out.push_back(
        fn(static_cast<int>(n), all.subspan(start, std::min<size_t>(size, all.size() - start))));
  return out;
}

// The items for which test(position, item) holds, in order.
template <class T, class F>
std::vector<T> Filter(const std::vector<T>& list, F test) {
  std::vector<T> out;
  for (size_t i = 0; i < list.size(); i++)
    if (test(static_cast<int>(i), list[i])) out.push_back(list[i]);
  return out;
}

// The first occurrence of every item, in order.
template <class T>
std::vector<T> Unique(const std::vector<T>& list) {
  std::vector<T> out;
  if constexpr (Hashable<T>) {
    std::unordered_set<T> seen;
    for (const auto& x : list)
      if (seen.insert(x).second) out.push_back(x);
  } else {
    for (const auto& x : list)
      if (std::find(out.begin(), out.end(), x) == out.end()) out.push_back(x);
  }
  return out;
}

template <class T, class V>
bool Contains(const std::vector<T>& list, const V& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The position of the first item for which test(position, item) holds, or -1.
template <class T, class F>
int Index(const std::vector<T>& list, F test) {
  for (size_t i = 0; i < list.size(); i++)
    if (test(static_cast<int>(i), list[i])) return static_cast<int>(i);
  return -1;
}

// The list without the item at pos; unchanged when pos lies outside it.
template <class T>
std::vector<T> Remove(std::vector<T> list, int pos) {
  if (pos >= 0 && static_cast<size_t>(pos) < list.size()) list.erase(list.begin() + pos);
  return list;
}

// For Filter and the mapping operations: they look at the item only.
std::string LowerMapFunc(int pos, const std::string& s);
bool NotEmptyStringFilterFunc(int pos, const std::string& s);

int freqRate(int freq);

template <class T>
class UniqueSlice {
 public:
  UniqueSlice& Add(const T& item) {
    auto it = strFreqRating_.find(item);
    if (it == strFreqRating_.end()) {
      strSlice_.push_back(item);
      it = strFreqRating_.emplace(item, ussFreqRating{}).first;
    }
    it->second.freq++;
    it->second.rating = rateFunc(it->second.freq);
    return *this;
  }
  template <class Range>
  UniqueSlice& Extend(const Range& items) {
    for (const auto& x : items) Add(x);
    return *this;
  }
  UniqueSlice& Remove(const T& item) {
    if (strFreqRating_.erase(item) == 0) return *this;
    auto it = std::find(strSlice_.begin(), strSlice_.end(), item);
    if (it != strSlice_.end()) strSlice_.erase(it);
    return *this;
  }
  bool Contains(const T& item) const { return strFreqRating_.contains(item); }
  int Freq(const T& item) const {
    auto it = strFreqRating_.find(item);
    return it == strFreqRating_.end() ? 0 : it->second.freq;
  }
  // The list itself: later calls change it.
  const std::vector<T>& Get() const { return strSlice_; }

  // By rating; not a stable sort.
  UniqueSlice& SortAsc() {
    std::sort(strSlice_.begin(), strSlice_.end(),
              [&](const T& a, const T& b) { return Rating(a) < Rating(b); });
    return *this;
  }
  UniqueSlice& SortDesc() {
    std::sort(strSlice_.begin(), strSlice_.end(),
              [&](const T& a, const T& b) { return Rating(a) > Rating(b); });
    return *this;
  }
  // Existing ratings stay until RenewRating or the item's next Add.
  UniqueSlice& SetRateFunc(std::function<int(int)> f) {
    rateFunc = std::move(f);
    return *this;
  }
  UniqueSlice& RenewRating() {
    for (auto& [k, r] : strFreqRating_) r.rating = rateFunc(r.freq);
    return *this;
  }

 private:
  struct ussFreqRating {
    int freq = 0;
    int rating = 0;
  };
  int Rating(const T& item) const { return strFreqRating_.at(item).rating; }

  std::unordered_map<T, ussFreqRating> strFreqRating_;
  std::vector<T> strSlice_;
  std::function<int(int)> rateFunc = freqRate;
};

template <class T>
UniqueSlice<T> NewUniqSlice() {
  return UniqueSlice<T>();
}

}  // namespace orvo::common::helpers::slices
