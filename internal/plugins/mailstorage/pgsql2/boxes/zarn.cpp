// The webmail's reads of the folder object.
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {

namespace {

orvo::Error NotAvailable() { return common::trace::Error("webmail reads are not available"); }

}  // namespace

orvo::Result<std::vector<std::int64_t>> Folder::ZarnFindMessagesUIds(
    const Context&, const std::vector<std::int64_t>&, const std::string&) {
  return Fail(NotAvailable());
}

orvo::Result<std::shared_ptr<types::zarn::MailboxMailContent>> Folder::ZarnGetMail(const Context&,
                                                                                   std::int64_t) {
  return Fail(NotAvailable());
}

orvo::Result<types::ImapFolder::Attachment> Folder::ZarnGetMailAttachment(const Context&,
                                                                          std::int64_t,
                                                                          const std::vector<int>&) {
  return Fail(NotAvailable());
}

orvo::Result<types::ImapFolder::MailsPage> Folder::ZarnGetMails(
    const Context&, const std::string&, const std::string&, const types::zarn::MailboxSort&,
    const types::zarn::MailboxPagination&) {
  return Fail(NotAvailable());
}

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
