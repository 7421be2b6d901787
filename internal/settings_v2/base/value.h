// The typed leaves of the settings tree. Every locked operation takes the
// tree's one lock through utils::Tx; the Tx operations take none and belong
// inside the function given to WithTx, which holds the write side for them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/helpers/slices/slices.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/settings_v2/utils/utils.h"

namespace orvo::settings_v2::base {

namespace json = boost::json;

// A text, a 64-bit integer or a boolean; a new leaf holds the zero value.
template <class T>
class Value {
 public:
  using value_type = T;

  Value() = default;
  // A leaf is never replaced while its tree lives, only its content changes.
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  T Get() const {
    return utils::Tx.Read([&](const utils::TxState&) { return value_; });
  }
  // Stores v and signals one change, also when v equals the old value.
  void Set(T v) {
    utils::Tx.Write([&](utils::TxState& tx) {
      value_ = std::move(v);
      tx.SettingsChanged();
    });
  }
  void TxSet(T v) { value_ = std::move(v); }
  // The value without locking, for reads inside WithTx.
  const T& TxGet() const { return value_; }

  json::value ToJson() const { return common::jsoncodec::ToValue(value_); }
  // A value of another JSON type fails and leaves the old value; so does
  // null, which the document format never writes for a leaf.
  orvo::Error FromJson(const json::value& v) {
    if (v.is_null())
      return orvo::Error(std::make_shared<common::jsoncodec::UnmarshalTypeError>(
          "null", common::jsoncodec::detail::GoTypeName<T>()));
    T next = value_;
    if (auto err = common::jsoncodec::FromValue(v, next)) return err;
    value_ = std::move(next);
    return {};
  }

 private:
  T value_{};
};

// An ordered list of texts or integers; duplicates allowed.
template <class T>
class List {
 public:
  List() = default;
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  // A copy: later changes of the leaf do not show in it.
  std::vector<T> Get() const {
    return utils::Tx.Read([&](const utils::TxState&) { return value_; });
  }
  // Exact equality (texts byte for byte).
  bool Contains(const T& v) const {
    return utils::Tx.Read([&](const utils::TxState&) {
      return std::find(value_.begin(), value_.end(), v) != value_.end();
    });
  }
  void Set(std::vector<T> v) {
    utils::Tx.Write([&](utils::TxState& tx) {
      TxSet(std::move(v));
      tx.SettingsChanged();
    });
  }
  // Adds the items at the end in their order, without a test for duplicates;
  // signals also when nothing is given.
  void Append(const std::vector<T>& items) {
    utils::Tx.Write([&](utils::TxState& tx) {
      TxAppend(items);
      tx.SettingsChanged();
    });
  }
  // Removes every item equal to any given one; signals also when nothing
  // was removed.
  void Exclude(const std::vector<T>& items) {
    utils::Tx.Write([&](utils::TxState& tx) {
      TxExclude(items);
      tx.SettingsChanged();
    });
  }

  void TxSet(std::vector<T> v) { value_ = std::move(v); }
  void TxAppend(const std::vector<T>& items) {
    value_.insert(value_.end(), items.begin(), items.end());
  }
  void TxExclude(const std::vector<T>& items) {
    value_ = common::helpers::slices::Difference(value_, items);
  }
  const std::vector<T>& TxGet() const { return value_; }

  // Always an array: an empty list is [], never null.
  json::value ToJson() const { return common::jsoncodec::ToValue(value_); }
  // Something other than an array of the item type fails and keeps the old
  // items; null (not part of the document format) keeps them too.
  orvo::Error FromJson(const json::value& v) {
    if (v.is_null()) return {};
    std::vector<T> next;
    if (auto err = common::jsoncodec::FromValue(v, next)) return err;
    value_ = std::move(next);
    return {};
  }

 private:
  std::vector<T> value_;
};

using StringValue = Value<std::string>;
using IntValue = Value<std::int64_t>;
using BoolValue = Value<bool>;
using StringList = List<std::string>;
using IntList = List<std::int64_t>;

}  // namespace orvo::settings_v2::base
