// Settings pages: a page record whose keys each show one leaf of the
// settings tree. A page describes itself once with an Each function,
//
//   void Each(settings_v2::Settings& s, Page& p, F&& f)   (p const or not)
//
// which calls f(page member, leaf, "Group.Key") for every key in page
// order; reading, saving and checking all walk that one table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/common/trace/error.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/router/router.h"
#include "internal/settings_v2/base/value.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/utils/utils.h"

namespace orvo::engines::ui::settings_page {

namespace base = settings_v2::base;

// A list key of a page shows null when the setting holds no list.
using TextList = std::optional<std::vector<std::string>>;

// The leaf's value as the page shows it, and back; the caller holds the
// settings lock.
template <class T>
void Load(T& v, const base::Value<T>& leaf) {
  v = leaf.TxGet();
}
inline void Load(TextList& v, const base::StringList& leaf) {
  const auto& items = leaf.TxGet();
  if (items.empty())
    v.reset();
  else
    v = items;
}
template <class T>
void Store(const T& v, base::Value<T>& leaf) {
  leaf.TxSet(v);
}
inline void Store(const TextList& v, base::StringList& leaf) {
  leaf.TxSet(v.value_or(std::vector<std::string>{}));
}
// Whether the page's value differs from what the leaf holds.
template <class T>
bool Changes(const T& v, const base::Value<T>& leaf) {
  return v != leaf.TxGet();
}
inline bool Changes(const TextList& v, const base::StringList& leaf) {
  return v.value_or(std::vector<std::string>{}) != leaf.TxGet();
}

// The page as the tree holds it now, read under one read lock.
template <class Page, class EachFn>
Page Read(EachFn each) {
  Page p;
  auto tree = settings_v2::S.get();
  settings_v2::utils::Tx.Read([&](const settings_v2::utils::TxState&) {
    each(*tree, p, [](auto& v, const auto& leaf, std::string_view) { Load(v, leaf); });
  });
  return p;
}

// Checks one key whose posted value differs from the stored one: an error
// naming the key refuses the whole save.
using CheckFn = orvo::Error (*)(std::string_view key, const std::int64_t* number,
                                const std::string* text);

// Saves a posted page. The body is bound onto the page as the tree holds it
// (a key absent from the body keeps its setting), the values it changes are
// checked, and every key is written back, all in one settings transaction,
// so that no other change falls between the reading and the writing and
// the storer writes the document once. A body that cannot be bound or a
// refused value changes nothing and is returned as the error.
template <class Page, class EachFn>
orvo::Error Save(router::Ctx& c, EachFn each, CheckFn check = nullptr) {
  struct Refused {
    orvo::Error err;
  };
  auto tree = settings_v2::S.get();
  try {
    settings_v2::WithTx([&] {
      Page p;
      each(*tree, p, [](auto& v, const auto& leaf, std::string_view) { Load(v, leaf); });
      if (auto err = router::Bind(c, p)) throw Refused{err};
      if (check) {
        orvo::Error first;
        each(*tree, p, [&](const auto& v, const auto& leaf, std::string_view key) {
          if (first || !Changes(v, leaf)) return;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::int64_t>)
            first = check(key, &v, nullptr);
          else if constexpr (std::is_same_v<V, std::string>)
            first = check(key, nullptr, &v);
        });
        if (first) throw Refused{first};
      }
      each(*tree, p, [](const auto& v, auto& leaf, std::string_view) { Store(v, leaf); });
    });
  } catch (Refused& r) {
    return r.err;
  }
  return {};
}

}  // namespace orvo::engines::ui::settings_page
