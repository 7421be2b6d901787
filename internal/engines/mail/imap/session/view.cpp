// What a session is told of its selected folder between its commands'
// own replies: other sessions' expunges, new mail, new keywords and flag
// changes, at the points where the client can take them.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/imap/session/session.h"

namespace orvo::engines::mail::imap::session {

namespace trace = common::trace;
namespace util = common::util;

std::string Session::flagLines(const std::vector<std::string>& flags, bool readOnly) const {
  std::string f = fmt::format("{}", fmt::join(flags, " "));
  return fmt::format("* FLAGS ({})\r\n", f) +
         (readOnly ? std::string("* OK [PERMANENTFLAGS ()] Read-only mailbox.")
                   : fmt::format("* OK [PERMANENTFLAGS ({} \\*)] Flags permitted.", f));
}

void Session::setFlags(std::vector<std::string> flags) {
  flags_ = std::move(flags);
  flagsLower_.clear();
  for (const auto& f : flags_) flagsLower_.insert(util::ToLower(f));
}

bool Session::knowsFlags(const std::vector<std::string>& names) const {
  return std::all_of(names.begin(), names.end(), [&](const std::string& f) {
    return f.empty() || flagsLower_.contains(util::ToLower(f));
  });
}

std::string Session::learnFlags(const std::vector<std::string>& names, bool readOnly) {
  if (knowsFlags(names)) return {};
  for (const auto& f : names)
    if (!f.empty() && flagsLower_.insert(util::ToLower(f)).second) flags_.push_back(f);
  std::sort(flags_.begin(), flags_.end());
  return flagLines(flags_, readOnly);
}

orvo::Error Session::tellChanges(const Context& ctx, bool expunges,
                                 std::optional<std::uint64_t> recent) {
  tellAtTag_ = false;
  auto folder = mbox_ ? mbox_->Selected() : nullptr;
  if (!folder) return {};
  auto up = folder->SyncView(ctx, expunges);
  if (!up) return trace::Trace(up.error());
  std::string lines;
  auto line = [&lines](const std::string& l) {
    if (l.empty()) return;
    if (!lines.empty()) lines += "\r\n";
    lines += l;
  };
  const bool readOnly = folder->IsReadOnly();
  // A keyword is in the flag list before any FETCH line carries it, unless
  // the session's own STORE has told of the keywords already.
  if (up->Flags && !knowsFlags(*up->Flags)) {
    setFlags(std::move(*up->Flags));
    line(flagLines(flags_, readOnly));
  }
  for (std::uint64_t n : up->Expunged) line(fmt::format("* {} EXPUNGE", n));
  // The count never falls: after EXPUNGE lines the client counts itself,
  // and a smaller EXISTS is told only by them.
  if (up->Grew || (recent && up->Expunged.empty())) line(fmt::format("* {} EXISTS", up->Exists));
  if (recent) line(fmt::format("* {} RECENT", *recent));
  for (const auto& [n, flags] : up->Fetches) {
    line(learnFlags(flags, readOnly));
    line(fmt::format("* {} FETCH (FLAGS ({}))", n, fmt::join(flags, " ")));
  }
  if (!lines.empty()) Send(lines);
  return {};
}

}  // namespace orvo::engines::mail::imap::session
