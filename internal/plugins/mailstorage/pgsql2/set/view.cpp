/*
 * Translates between UIDs and session sequence numbers by binary search over runs of consecutive
 * UIDs. The runs, the count of messages before each run and the total must agree: the constructor
 * and Remove rebuild the last two through reindex, while Append keeps them up to date as it goes.
 * UidSet builds on Uid to turn a client's set into UIDs. The noted flags are a separate map that
 * the numbering does not touch.
 */
#include "internal/plugins/mailstorage/pgsql2/set/view.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orvo::plugins::mailstorage::pgsql2::set {

namespace {

// A sequence number of the set: digits, or "*" for the last message.
std::optional<std::uint64_t> ReadSeq(std::string_view s, std::uint64_t last) {
  if (s == "*") return last;
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: with v at 1844674407370955161 a next digit 5
    // still fits, and 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

View::View(std::vector<Run> runs) : runs_(std::move(runs)) { reindex(); }

void View::reindex() {
  before_.resize(runs_.size());
  size_ = 0;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    // Runs {1,3}, {5,3}, {9,2} give 0, 3, 6 and a size of 8.
    before_[i] = size_;
    size_ += runs_[i].count;
  }
}

std::uint64_t View::MaxUid() const {
  return runs_.empty() ? 0 : runs_.back().first + runs_.back().count - 1;
}

std::uint64_t View::Uid(std::uint64_t seq) const {
  if (seq == 0 || seq > size_) return 0;
  // The last run that starts at or before seq.
  auto it = std::upper_bound(before_.begin(), before_.end(), seq - 1);
  // The first entry of before_ is 0, so the search lands past it and the minus one cannot
  // underflow. For seq 4 in the runs {1,3}, {5,3}, the entries 0 and 3 are both at or below 3,
  // which picks the second run and UID 5.
  std::size_t i = static_cast<std::size_t>(it - before_.begin()) - 1;
  return runs_[i].first + (seq - 1 - before_[i]);
}

std::uint64_t View::Seq(std::uint64_t uid) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), uid,
                             [](std::uint64_t u, const Run& r) { return u < r.first; });
  if (it == runs_.begin()) return 0;
  std::size_t i = static_cast<std::size_t>(it - runs_.begin()) - 1;
  // The UID falls in the gap after this run, or beyond the last one.
  if (uid >= runs_[i].first + runs_[i].count) return 0;
  return before_[i] + (uid - runs_[i].first) + 1;
}

std::uint64_t View::Rank(std::uint64_t uid) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), uid,
                             [](std::uint64_t u, const Run& r) { return u < r.first; });
  if (it == runs_.begin()) return 0;
  std::size_t i = static_cast<std::size_t>(it - runs_.begin()) - 1;
  // The minimum caps a UID in a gap at the run's end: for run {1,3}, UID 4 would count 4 but gives
  // 3.
  return before_[i] + std::min(runs_[i].count, uid - runs_[i].first + 1);
}

void View::Append(const std::vector<std::uint64_t>& uids) {
  for (std::uint64_t u : uids) {
    // MaxUid is read anew for each UID, so repeats and steps backwards within the list itself are
    // dropped too.
    if (u == 0 || u <= MaxUid()) continue;
    if (!runs_.empty() && u == MaxUid() + 1) {
      ++runs_.back().count;
    } else {
      runs_.push_back({u, 1});
      // Must come before size_ grows: the old size is the number of messages before the new run.
      before_.push_back(size_);
    }
    ++size_;
  }
}

std::vector<std::uint64_t> View::Remove(std::vector<std::uint64_t> uids) {
  std::sort(uids.begin(), uids.end());
  // Seq keeps finding a UID until the runs are replaced below, so a repeat would give a second
  // line.
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<std::uint64_t> lines;
  std::vector<std::uint64_t> gone;
  for (std::uint64_t u : uids) {
    std::uint64_t seq = Seq(u);
    if (seq == 0) continue;
    // Each line renumbers the messages after it at the client.
    lines.push_back(seq - lines.size());
    gone.push_back(u);
  }
  if (gone.empty()) return lines;
  std::vector<Run> out;
  // Taking out one UID adds at most one run.
  out.reserve(runs_.size() + gone.size());
  std::size_t g = 0;
  for (const Run& r : runs_) {
    std::uint64_t at = r.first, end = r.first + r.count;
    // Both lists ascend, so one pass is enough. Run {5,3} without UID 6 becomes {5,1} and {7,1}.
    while (g < gone.size() && gone[g] < end) {
      if (gone[g] > at) out.push_back({at, gone[g] - at});
      at = gone[g] + 1;
      ++g;
    }
    if (at < end) out.push_back({at, end - at});
  }
  runs_ = std::move(out);
  reindex();
  return lines;
}

std::string View::UidSet(std::string_view seqSet) const {
  std::vector<std::string> pieces;
  while (true) {
    auto comma = seqSet.find(',');
    std::string_view piece = seqSet.substr(0, comma);
    auto colon = piece.find(':');
    if (colon == std::string_view::npos) {
      auto n = ReadSeq(piece, size_);
      // In an empty view "*" reads as 0, which the lower bound drops.
      if (n && *n >= 1 && *n <= size_) pieces.push_back(fmt::format("{}", Uid(*n)));
    } else if (piece.find(':', colon + 1) == std::string_view::npos) {
      auto a = ReadSeq(piece.substr(0, colon), size_);
      auto b = ReadSeq(piece.substr(colon + 1), size_);
      if (a && b) {
        // The ends may come in either order: with 8 messages "*:6" becomes 6 to 8.
        std::uint64_t lo = std::max<std::uint64_t>(std::min(*a, *b), 1);
        std::uint64_t hi = std::min(std::max(*a, *b), size_);
        if (lo <= hi) pieces.push_back(fmt::format("{}:{}", Uid(lo), Uid(hi)));
      }
    }
    if (comma == std::string_view::npos) break;
    seqSet.remove_prefix(comma + 1);
  }
  return fmt::format("{}", fmt::join(pieces, ","));
}

void View::NoteOwn(std::uint64_t uid, std::vector<std::string> flags) {
  // Own sorts its flags as well, so the order in which they were given does not matter.
  std::sort(flags.begin(), flags.end());
  own_[uid] = std::move(flags);
}

bool View::Own(std::uint64_t uid, std::vector<std::string> flags) {
  auto it = own_.find(uid);
  if (it == own_.end()) return false;
  std::sort(flags.begin(), flags.end());
  bool same = it->second == flags;
  // Forgotten on a mismatch too, so a note answers one look only.
  own_.erase(it);
  return same;
}

std::size_t View::Bytes() const {
  return sizeof(*this) + runs_.capacity() * sizeof(Run) +
         before_.capacity() * sizeof(std::uint64_t);
}

}  // namespace orvo::plugins::mailstorage::pgsql2::set
