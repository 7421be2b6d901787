// Which statements of one connection run as named prepared statements, so
// that the server parses and plans a statement the connection sends again and
// again once instead of at every call.
//
// A statement is keyed by its text and its parameters' types (a statement is
// prepared for fixed types). It is prepared the second time the connection
// sends it, when that comes before the cache would have let it go: a text
// sent once (a table made for a new mailbox, a one-off look-up) or seldom
// costs nothing more than before, and the texts of busy mailboxes come to
// the front of the cache. At most Capacity statements stay prepared;
// the one used longest ago falls out, and its name waits in Pending until the
// connection can deallocate it outside a transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvo::common::dbi::pgpool::detail {

class StatementCache {
 public:
  // Prepared statements kept per connection: the statements of a few busy
  // mailboxes (each mailbox has tables of its own, hence texts of its own).
  static constexpr std::size_t kCapacity = 128;
  // Texts remembered as sent once, by their hash: as many as the cache
  // holds. A text that comes back only after more others than that would
  // have fallen out of the cache before its next sending, and preparing it
  // (a round trip of its own, then its deallocation) would only add work:
  // with many mailboxes each mailbox's texts come back that late.
  static constexpr std::size_t kSeenCapacity = kCapacity;
  // Names fallen out that are deallocated together, in one round trip.
  static constexpr std::size_t kPendingBatch = 16;
  // Beyond this many names waiting (a connection that stays inside
  // transactions), nothing new is prepared until they are gone, so that the
  // statements on the server stay bounded.
  static constexpr std::size_t kPendingLimit = 64;

  explicit StatementCache(std::size_t capacity = kCapacity,
                          std::size_t seenCapacity = kSeenCapacity)
      : capacity_(capacity), seenCapacity_(seenCapacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The key of a statement: its text and its parameters' type numbers.
  static std::string Key(std::string_view text, const std::vector<std::uint32_t>& types);

  // The name of key's prepared statement, now the most recently used; null
  // when it is not prepared.
  const std::string* Get(const std::string& key);
  // Records that key is being sent; true when it had been sent before (so
  // that it is worth preparing now).
  bool SeenBefore(const std::string& key);
  // Whether a new statement may be prepared now.
  bool CanAdd() const { return pending_.size() < kPendingLimit; }
  // A fresh name for a statement about to be prepared.
  std::string NextName();
  // Records key as prepared under name; the least recently used beyond the
  // capacity falls out into Pending.
  void Put(const std::string& key, std::string name);
  // Forgets key's statement; deallocate says whether its name still exists on
  // the server (and so goes to Pending).
  void Drop(const std::string& key, bool deallocate);

  std::size_t Size() const { return entries_.size(); }
  const std::vector<std::string>& Pending() const { return pending_; }
  void ClearPending() { pending_.clear(); }
  // The statement deallocating every pending name.
  std::string DeallocateText() const;

 private:
  struct Entry {
    std::string key, name;
  };
  std::size_t capacity_, seenCapacity_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  std::list<std::size_t> seen_;  // most recently sent first
  std::unordered_map<std::size_t, std::list<std::size_t>::iterator> seenIndex_;
  std::vector<std::string> pending_;
  std::uint64_t next_ = 0;
};

}  // namespace orvo::common::dbi::pgpool::detail
