// STORE of the folder object.
#include "internal/plugins/mailstorage/pgsql2/iterators/store_iter.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {

// The context that guarded returns is used for the database lookup and the iterator alike. The
// folder's readOnly state is handed on with the request, so this method itself does not refuse a
// STORE.
orvo::Result<types::ImapStoreFlagsIter> Folder::GetStoreIter(const Context& ctx,
                                                             const std::string& msgSet,
                                                             const std::string& op,
                                                             const std::string& flagsS, bool uid,
                                                             bool silent) {
  auto checked = guarded(ctx);
  if (!checked) return Fail(checked.error());
  auto db = pools->Get(*checked, domain, prefix);
  if (!db) return common::trace::Failure(db);
  // Cut at every single blank: "()" gives one empty name, which is no flag.
  std::vector<std::string> flags;
  // A view over flagsS, shortened from the front after each cut. Two blanks in a row give an empty
  // name between them: "a  b" becomes "a", "" and "b".
  std::string_view rest = flagsS;
  for (auto at = rest.find(' '); at != std::string_view::npos; at = rest.find(' ')) {
    flags.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  // The loop stops at the last blank, so the final name, or the whole text if it has no blank, is
  // added here.
  flags.emplace_back(rest);
  auto it =
      iterators::StoreIterator(*checked, *this, msgSet, op, flags, uid, silent, readOnly, *db);
  if (!it) return common::trace::Failure(it);
  return it;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
