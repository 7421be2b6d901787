#include "internal/common/dbi/pgpool/statement_cache.h"

#include <functional>

#include <fmt/format.h>

namespace orvo::common::dbi::pgpool::detail {

std::string StatementCache::Key(std::string_view text, const std::vector<std::uint32_t>& types) {
  std::string k;
  k.reserve(text.size() + 1 + types.size() * sizeof(std::uint32_t));
  k.append(text);
  // A NUL never occurs in statement text, so no text's key is another's.
  k.push_back('\0');
  for (auto t : types) k.append(reinterpret_cast<const char*>(&t), sizeof t);
  return k;
}

const std::string* StatementCache::Get(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  entries_.splice(entries_.begin(), entries_, it->second);
  return &it->second->name;
}

bool StatementCache::SeenBefore(const std::string& key) {
  // A hash that two texts share only prepares the second one at its first
  // sending: harmless.
  std::size_t h = std::hash<std::string>{}(key);
  auto it = seenIndex_.find(h);
  if (it != seenIndex_.end()) {
    seen_.splice(seen_.begin(), seen_, it->second);
    return true;
  }
  seen_.push_front(h);
  seenIndex_.emplace(h, seen_.begin());
  if (seen_.size() > seenCapacity_) {
    seenIndex_.erase(seen_.back());
    seen_.pop_back();
  }
  return false;
}

std::string StatementCache::NextName() { return fmt::format("orvo_s{}", ++next_); }

void StatementCache::Put(const std::string& key, std::string name) {
  Drop(key, true);
  entries_.push_front(Entry{key, std::move(name)});
  index_.emplace(entries_.front().key, entries_.begin());
  while (entries_.size() > capacity_) {
    pending_.push_back(std::move(entries_.back().name));
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
}

void StatementCache::Drop(const std::string& key, bool deallocate) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  auto e = it->second;
  index_.erase(it);
  if (deallocate) pending_.push_back(std::move(e->name));
  entries_.erase(e);
}

std::string StatementCache::DeallocateText() const {
  std::string s;
  // The names are our own (letters and digits), never outside input.
  for (const auto& n : pending_) s += fmt::format("DEALLOCATE {};", n);
  return s;
}

}  // namespace orvo::common::dbi::pgpool::detail
