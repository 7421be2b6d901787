// The narrow view of a folder that the FETCH, SEARCH and STORE builders and
// iterators get instead of the whole folder interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

namespace orvo::plugins::mailstorage::pgsql2::set {
class View;
}

namespace orvo::plugins::mailstorage::pgsql2::ifaces {

class MBox {
 public:
  virtual ~MBox() = default;
  // The mail domain of the mailbox.
  virtual std::string Domain() = 0;
  // msg_count of the folder row.
  virtual orvo::Result<std::uint64_t> GetCurrentMsgCount(const common::Context& ctx) = 0;
  // uid_next of the folder row.
  virtual orvo::Result<std::uint64_t> GetUidNext(const common::Context& ctx) = 0;
  // The folder name as stored (within the shared set for a shared folder).
  virtual std::string Name() = 0;
  // The table prefix: the mailbox's, or the shared folders'.
  virtual std::string Prefix() = 0;
  // The UIDs shown with \Recent.
  virtual std::vector<std::uint64_t> Recent() = 0;
  // The numbering of the IMAP session that has the folder selected, by
  // which sequence numbers are read and written; none when the folder's
  // own numbering holds.
  virtual std::shared_ptr<set::View> SeqView() const { return nullptr; }
};

}  // namespace orvo::plugins::mailstorage::pgsql2::ifaces
