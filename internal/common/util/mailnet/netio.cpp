/*
 * Pushes text through a buffered writer to a client and offers a stream that swallows its output.
 * AppendMsg returns nothing, so a caller can't learn from it that a write failed.
 */
#include "internal/common/util/mailnet/netio.h"

#include <streambuf>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"

namespace orvo::common::util::mailnet {

const orvo::Error ErrNetClosed = NewError("use of closed network connection");

void AppendMsg(helpers::BufWriter& w, std::string_view text) {
  // After a failed write the flush is skipped, so one failure is logged once.
  if (auto err = w.Write(text)) {
    if (!trace::Is(err, ErrNetClosed)) journal::Debug(trace::Trace(err));
    return;
  }
  if (auto err = w.Flush(); err && !trace::Is(err, ErrNetClosed)) journal::Debug(trace::Trace(err));
}

std::ostream& NullLogger() {
  struct Discard : std::streambuf {
    // Returning EOF would set the stream's bad bit; not_eof turns that one value into another.
    int overflow(int c) override { return traits_type::not_eof(c); }
  };
  static Discard buf;
  static std::ostream out(&buf);
  return out;
}

}  // namespace orvo::common::util::mailnet
