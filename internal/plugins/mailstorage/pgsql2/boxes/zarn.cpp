// The webmail's reads of the folder object.
#include "internal/types/zarn/zarn.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"
#include "internal/plugins/mailstorage/pgsql2/sql/webmail_list.h"
#include "internal/plugins/mailstorage/pgsql2/sql/webmail_view.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {

namespace trace = common::trace;

// The pool lookup and the query fail separately, and both errors are passed on with a trace. The
// list is moved out of the result, as it would otherwise be copied into the returned one.
orvo::Result<std::vector<std::int64_t>> Folder::ZarnFindMessagesUIds(
    const Context& ctx, const std::vector<std::int64_t>& ids, const std::string& batchType) {
  auto db = pools->Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  auto uids = sql::ZarnFindMessagesUIds(ctx, *db, prefix, name, batchType, ids);
  if (!uids) return trace::Failure(uids);
  return std::move(*uids);
}

// Hands over the whole pools with domain and prefix, unlike the list reads, which look up one
// database first and pass that.
orvo::Result<std::shared_ptr<types::zarn::MailboxMailContent>> Folder::ZarnGetMail(
    const Context& ctx, std::int64_t id) {
  auto m = sql::ZarnGetMail(ctx, *pools, domain, prefix, name, id);
  if (!m) return trace::Failure(m);
  return std::move(*m);
}

// The section is a path of part numbers within the message, passed on unchanged.
orvo::Result<types::ImapFolder::Attachment> Folder::ZarnGetMailAttachment(
    const Context& ctx, std::int64_t id, const std::vector<int>& section) {
  auto a = sql::ZarnGetMailAttachment(ctx, *pools, domain, prefix, name, id, section);
  if (!a) return trace::Failure(a);
  return std::move(*a);
}

// The status becomes two switches: "flagged" gives true and false, "unread" false and true, and
// any other text sets neither, so no status filter is asked for.
orvo::Result<types::ImapFolder::MailsPage> Folder::ZarnGetMails(
    const Context& ctx, const std::string& filterStatus, const std::string& search,
    const types::zarn::MailboxSort& sort, const types::zarn::MailboxPagination& pagination) {
  auto db = pools->Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  auto page =
      sql::ZarnGetMails(ctx, *db, prefix, name, filterStatus == "flagged", filterStatus == "unread",
                        search, sort.Field, sort.Order, pagination.Offset, pagination.Count);
  if (!page) return trace::Failure(page);
  types::ImapFolder::MailsPage out;
  // The count comes from the query's total and not from the number of mails on this page, so the
  // two can differ.
  out.count = page->total;
  for (auto& m : page->mails)
    out.mails.push_back(std::make_shared<types::zarn::MailboxMailPreview>(std::move(m)));
  return out;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
