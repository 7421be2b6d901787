// FETCH of the folder object.
#include "internal/plugins/mailstorage/pgsql2/iterators/fetch_iter.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {

orvo::Result<types::ImapFetchIter> Folder::GetFetchIter(const Context& ctx,
                                                        const std::string& msgSet,
                                                        const std::string& query, bool uid) {
  auto checked = guarded(ctx);
  if (!checked) return Fail(checked.error());
  auto db = pools->Get(*checked, domain, prefix);
  if (!db) return Fail(common::trace::Trace(db.error()));
  return iterators::FetchIterator(*checked, *this, msgSet, query, uid, readOnly, *db);
}

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
