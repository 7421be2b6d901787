// SEARCH of the folder object.
#include "internal/plugins/mailstorage/pgsql2/iterators/search_iter.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"
#include "internal/plugins/mailstorage/pgsql2/search/search.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {

// The query is built into a condition tree against this folder before an iterator exists, so a
// query that cannot be built fails in this call and not in the caller's loop. Both steps run under
// the context guarded returns, not under ctx.
orvo::Result<types::ImapSearchIter> Folder::GetSearchIter(const Context& ctx,
                                                          const std::string& query, bool uid) {
  auto checked = guarded(ctx);
  if (!checked) return Fail(checked.error());
  auto root = search::CondChainConstruct(*checked, query, *this);
  if (!root) return common::trace::Failure(root);
  auto it = iterators::SearchIterator(*checked, *this, **root, uid, *pools);
  if (!it) return common::trace::Failure(it);
  return it;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
