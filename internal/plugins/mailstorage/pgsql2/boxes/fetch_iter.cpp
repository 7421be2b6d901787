// FETCH of the folder object.
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {

orvo::Result<types::ImapFetchIter> Folder::GetFetchIter(const Context&, const std::string&,
                                                        const std::string&, bool) {
  return Fail(common::trace::Error("FETCH is not available"));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
