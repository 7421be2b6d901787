// The FETCH iterator: one statement answers a whole FETCH command, read row
// by row inside one transaction, each row rendered into the reply of one
// message.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/common/context.h"
#include "internal/common/dbi/gq/gq.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/ifaces/mbox.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/plugins/mailstorage/pgsql2/set/view.h"
#include "internal/types/imap.h"

namespace orvo::plugins::mailstorage::pgsql2::iterators {

using common::Context;

// What the iterator needs of the selected folder.
struct FetchFolder {
  // The table prefix of the mailbox (or of the shared folders).
  std::string prefix;
  // The folder name as stored.
  std::string name;
  // Opened read-only (EXAMINE): nothing is marked \Seen.
  bool readOnly = false;
  std::function<orvo::Result<std::uint64_t>(const Context&)> getUidNext;
  std::function<orvo::Result<std::uint64_t>(const Context&)> getCurrentMsgCount;
  // The session's numbering: the set is read against it and the replies
  // are numbered by it; messages it does not hold are not answered.
  std::shared_ptr<set::View> view;
  // The address whose registry row the command's first statement looks
  // for, where the registry lies beside the mailbox's tables: without it
  // the command fails with sql::ErrAppendNotRegistered ("invalid mailbox").
  // Empty: the caller checked the registry itself.
  std::string registeredEmail;
};

// Builds and starts the statement of FETCH msgSet items (UID FETCH when uid)
// on pool, in a transaction but for a few fixed-size values without flags. The iterator hands the consumer one
// value per message in ascending sequence order, or at most one error, after which it calls it no
// more; it runs once, at once. Content items without PEEK mark the messages \Seen in the same
// statement and the folder's unseen counters are recalculated before the commit, whose failure also
// reaches the consumer. A set that selects nothing gives an iterator that yields nothing and holds
// no transaction.
orvo::Result<types::ImapFetchIter> FetchIterator(const Context& ctx, const FetchFolder& folder,
                                                 const std::string& msgSet,
                                                 const std::string& items, bool uid,
                                                 const pool::DbPool& pool);

// The same over the folder's narrow view; readOnly for a folder opened
// with EXAMINE. The view is used only during the call.
orvo::Result<types::ImapFetchIter> FetchIterator(const Context& ctx, ifaces::MBox& mbox,
                                                 const std::string& msgSet,
                                                 const std::string& items, bool uid, bool readOnly,
                                                 const pool::DbPool& pool,
                                                 const std::string& registeredEmail = {});

// The statement FetchIterator would run, with its parameters, for a look at
// its plan; none when the set selects nothing.
orvo::Result<std::optional<common::dbi::gq::SQL>> FetchStatement(const Context& ctx,
                                                                 const FetchFolder& folder,
                                                                 const std::string& msgSet,
                                                                 const std::string& items,
                                                                 bool uid);

}  // namespace orvo::plugins::mailstorage::pgsql2::iterators
