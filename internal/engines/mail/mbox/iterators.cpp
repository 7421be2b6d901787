// SEARCH, FETCH and STORE of the mailbox layer: each hands the selected
// folder's iterator to the caller, which runs it at once.
#include "internal/common/journal/journal.h"
#include "internal/common/rawmessage/charset.h"
#include "internal/common/trace/trace.h"
#include "internal/common/unavailable.h"
#include "internal/engines/mail/mbox/mbox.h"

namespace orvo::engines::mail::mbox {

namespace trace = common::trace;
namespace journal = common::journal;

const orvo::Error ErrCharsetIsNil = orvo::NewError("charset is nil");

orvo::Result<types::ImapSearchIter> MBox::Search(const common::Context& ctx,
                                                 const std::string& charsetName,
                                                 const std::string& query, bool uid) {
  auto folder = selected();
  if (!folder) return trace::Failure(folder);
  std::string criteria = query;
  if (!charsetName.empty()) {
    auto cs = common::rawmessage::LookupEncodingLabel(charsetName);
    if (!cs) return trace::Failure(ErrCharsetIsNil);
    auto converted = common::rawmessage::DecodeWith(*cs, query);
    if (!converted) return trace::Failure(converted);
    criteria = std::move(*converted);
  }
  auto it = (*folder)->GetSearchIter(ctx, criteria, uid);
  if (!it) return trace::Failure(it);
  return it;
}

orvo::Result<types::ImapFetchIter> MBox::Fetch(const common::Context& ctx,
                                               const std::string& msgSet, const std::string& query,
                                               bool uid) {
  auto folder = selected();
  if (!folder) return trace::Failure(folder);
  auto it = (*folder)->GetFetchIter(ctx, msgSet, query, uid);
  // A storage that did not answer in time is no fault of the command: the
  // client is to try again, not to mend what it sent.
  if (!it && trace::Is(it.error(), common::ErrUnavailable)) return trace::Failure(it);
  if (!it) {
    journal::Debug(trace::Trace(it.error()));
    return trace::Failure(ErrImapSyntaxError);
  }
  return it;
}

orvo::Result<types::ImapStoreFlagsIter> MBox::Store(const common::Context& ctx,
                                                    const std::string& msgSet,
                                                    const std::string& op,
                                                    const std::string& flagsS, bool uid,
                                                    bool silent) {
  auto folder = selected();
  if (!folder) return trace::Failure(folder);
  auto it = (*folder)->GetStoreIter(ctx, msgSet, op, flagsS, uid, silent);
  if (!it) return trace::Failure(it);
  return it;
}

}  // namespace orvo::engines::mail::mbox
