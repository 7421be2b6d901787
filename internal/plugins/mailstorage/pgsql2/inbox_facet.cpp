// Opening a mailbox: its INBOX folder object.
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

std::string MailboxPrefix(const std::string& email) {
  return tools::GetPrefix(common::util::tools::SplitEmail(email).Email);
}

orvo::Result<std::shared_ptr<types::ImapFolder>> pgStorage::GetInbox(const Context& ctx,
                                                                     const std::string& mailDomain,
                                                                     const std::string& lp) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  const std::string address = common::util::ToLower(lp + "@" + mailDomain);
  const std::string prefix = tools::GetPrefix(address);
  // Within an hour of making a mailbox's defaults this process only opens
  // its INBOX.
  const bool prepared = inboxDefaultsCache->Has(prefix);
  auto inbox =
      boxes::GetInbox(ctx, *p, std::string(KeyRoot), mailDomain, address, prefix, prepared);
  if (!inbox) return trace::Failure(inbox);
  // Messages stored by an older server get their derived data in the
  // background; a domain already brought up to date costs a look-up.
  StartDataMigration(ctx, mailDomain);
  if (!prepared) inboxDefaultsCache->Set(prefix, true);
  return std::shared_ptr<types::ImapFolder>(std::move(*inbox));
}

}  // namespace orvo::plugins::mailstorage::pgsql2
