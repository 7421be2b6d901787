// FETCH of the folder object.
#include "internal/plugins/mailstorage/pgsql2/iterators/fetch_iter.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"
#include "internal/plugins/mailstorage/pgsql2/sql/append.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {

orvo::Result<types::ImapFetchIter> Folder::GetFetchIter(const Context& ctx,
                                                        const std::string& msgSet,
                                                        const std::string& query, bool uid) {
  // Where the registry lies beside the mailbox's tables, the mailbox check
  // rides along with the command's first statement.
  const bool beside = sql::RegistryBesideMailbox(ctx, *pools, domain, prefix);
  Context checked = ctx;
  // With the registry elsewhere, the check cannot join the first statement, so guarded() runs it
  // now. The context it returns carries a mark that lets guard() pass at once when the iterator
  // calls back into this folder.
  if (!beside) {
    auto guardedCtx = guarded(ctx);
    if (!guardedCtx) return Fail(guardedCtx.error());
    checked = *guardedCtx;
  }
  auto db = pools->Get(checked, domain, prefix);
  if (!db) return Fail(common::trace::Trace(db.error()));
  // The email goes along only when the check is still to be made; otherwise the mailbox has
  // already passed it above.
  auto it = iterators::FetchIterator(checked, *this, msgSet, query, uid, readOnly, *db,
                                     beside ? email : std::string());
  // A failed ride-along check arrives as the append error and is turned into the error that
  // guard() gives, so callers see one answer either way.
  if (!it && common::trace::Is(it.error(), sql::ErrAppendNotRegistered))
    return common::trace::Failure(ErrInvalidMailbox);
  return it;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
