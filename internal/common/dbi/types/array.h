// Lists that travel as one PostgreSQL array parameter, so that a statement has
// a fixed shape whatever the length of the list: `id = any($1)`.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/trace/error.h"

namespace orvo::common::dbi::types {

// A list of texts that may also be null (SQL NULL), as distinct from empty.
// A default-made list is null; any list given items, even none, is not.
class StringList {
 public:
  StringList() = default;
  StringList(std::vector<std::string> items) : items_(std::move(items)), null_(false) {}
  StringList(std::initializer_list<std::string> items) : items_(items), null_(false) {}

  bool IsNull() const { return null_; }
  const std::vector<std::string>& Items() const { return items_; }
  std::vector<std::string>& Items() {
    null_ = false;
    return items_;
  }
  void SetNull() {
    items_.clear();
    null_ = true;
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  const std::string& operator[](std::size_t i) const { return items_[i]; }
  void push_back(std::string s) {
    null_ = false;
    items_.push_back(std::move(s));
  }

  friend bool operator==(const StringList&, const StringList&) = default;

 private:
  std::vector<std::string> items_;
  bool null_ = true;
};

// A text[] list.
class TextArray : public StringList {
 public:
  using StringList::StringList;
  // The parameter form: PostgreSQL's array input text, or none for NULL.
  orvo::Result<std::optional<std::string>> Value() const;
};

// A uuid[] list; each item the text of a UUID (32 hexadecimal digits, or the
// 36-character form with hyphens).
class UUIDArray : public StringList {
 public:
  using StringList::StringList;
  // The parameter form; every item in the hyphenated lower-case form. An item
  // that is not a UUID fails with "cannot parse UUID %v".
  orvo::Result<std::optional<std::string>> Value() const;
};

// PostgreSQL's array input text for the items: {a,"b,c"}. An item is quoted
// (with its quotes and backslashes escaped) when it is empty, reads as NULL in
// any case, starts or ends with white space, or holds a brace, comma, quote or
// backslash; the server would otherwise change or misread it.
std::string ArrayLiteral(const std::vector<std::string>& items);

// The hyphenated lower-case text of a UUID given in either accepted form.
orvo::Result<std::string> NormalizeUUID(std::string_view text);

}  // namespace orvo::common::dbi::types
