// SEARCH of the folder object.
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {

orvo::Result<types::ImapSearchIter> Folder::GetSearchIter(const Context&, const std::string&,
                                                          bool) {
  return Fail(common::trace::Error("SEARCH is not available"));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
