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

orvo::Error Session::tellChanges(const Context& ctx, bool expunges,
                                 std::optional<std::uint64_t> recent) {
  tellAtTag_ = false;
  auto folder = mbox_ ? mbox_->Selected() : nullptr;
  if (!folder) return {};
  auto up = folder->SyncView(ctx, expunges);
  if (!up) return trace::Trace(up.error());
  std::string lines;
  auto line = [&lines](const std::string& l) {
    if (!lines.empty()) lines += "\r\n";
    lines += l;
  };
  // A keyword is in the flag list before any FETCH line carries it.
  if (up->Flags) {
    // Unless the session's own STORE has told of the keywords already.
    bool known = std::all_of(up->Flags->begin(), up->Flags->end(), [&](const std::string& f) {
      return std::any_of(flags_.begin(), flags_.end(), [&](const std::string& k) {
        return util::ToLower(k) == util::ToLower(f);
      });
    });
    if (!known) {
      flags_ = std::move(*up->Flags);
      line(flagLines(flags_, folder->IsReadOnly()));
    }
  }
  for (std::uint64_t n : up->Expunged) line(fmt::format("* {} EXPUNGE", n));
  // The count never falls: after EXPUNGE lines the client counts itself,
  // and a smaller EXISTS is told only by them.
  if (up->Grew || (recent && up->Expunged.empty())) line(fmt::format("* {} EXISTS", up->Exists));
  if (recent) line(fmt::format("* {} RECENT", *recent));
  for (const auto& [n, text] : up->Fetches) line(fmt::format("* {} FETCH ({})", n, text));
  if (!lines.empty()) Send(lines);
  return {};
}

}  // namespace orvo::engines::mail::imap::session
