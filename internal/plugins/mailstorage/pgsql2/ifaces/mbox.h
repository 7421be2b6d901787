// The narrow view of a folder that the FETCH, SEARCH and STORE builders and
// iterators get instead of the whole folder interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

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
};

}  // namespace orvo::plugins::mailstorage::pgsql2::ifaces
