// Delegation of a whole mailbox to addresses and groups.
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/sql/delegation.h"

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

// Ready yields the connection pools or an error, and that error is returned before any SQL runs.
// As in the other three methods here, the address goes through MailboxPrefix, so a delegation
// added under one spelling of the mailbox is found under another. accessTo and type_ are passed on
// as given.
orvo::Error pgStorage::AddMailboxSharedAccess(const Context& ctx, const std::string& domain,
                                              const std::string& email, const std::string& accessTo,
                                              const std::string& type_) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  return trace::Trace(
      sql::AddMailboxSharedAccess(ctx, **p, domain, MailboxPrefix(email), accessTo, type_));
}

// Besides the exact accessTo, the removal takes a search text. Both go to the SQL layer unchanged,
// so what an empty accessTo or a wildcard matches is settled there and not here.
orvo::Error pgStorage::DeleteMailboxSharedAccess(const Context& ctx, const std::string& domain,
                                                 const std::string& email,
                                                 const std::string& accessTo,
                                                 const std::string& type_,
                                                 const std::string& search) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  return trace::Trace(sql::DeleteMailboxSharedAccess(ctx, **p, domain, MailboxPrefix(email),
                                                     accessTo, type_, search));
}

orvo::Result<Page<std::string>> pgStorage::MailboxSharedAccessList(const Context& ctx,
                                                                   const std::string& domain,
                                                                   const std::string& email,
                                                                   const std::string& type_,
                                                                   const types::Pagination& pagi) {
  auto p = Ready();
  // Failure carries the error of one Result over into a Result of another type: here the pools'
  // error becomes the page's.
  if (!p) return trace::Failure(p);
  // Page number and size are not range-checked at this level; a default Pagination is passed on as
  // it is.
  auto page = sql::MailboxSharedAccessList(ctx, **p, domain, MailboxPrefix(email), type_,
                                           pagi.Search, pagi.PageNum, pagi.PageSize);
  if (!page) return trace::Failure(page);
  return page;
}

orvo::Result<bool> pgStorage::CheckMailboxSharedAccess(const Context& ctx,
                                                       const std::string& domain,
                                                       const std::string& email,
                                                       const std::vector<std::string>& accessTo) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  auto ok = sql::CheckMailboxSharedAccess(ctx, **p, domain, MailboxPrefix(email), accessTo);
  // This tests the Result and not the bool inside it. A lookup that answers "no access" is a
  // success holding false, so callers must check for failure before they read the value.
  if (!ok) return trace::Failure(ok);
  return ok;
}

}  // namespace orvo::plugins::mailstorage::pgsql2
