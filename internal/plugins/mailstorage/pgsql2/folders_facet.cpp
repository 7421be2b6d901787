// The folder facts the mailbox layer, the rules and the web pages ask
// without opening a folder.
#include "internal/common/helpers/helpers.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;

orvo::Result<std::vector<std::string>> pgStorage::GetSystemFolders(const std::string& domain) {
  auto dirs = settings::GetDefDirs(domain);
  if (!dirs) return trace::Failure(dirs);
  // INBOX comes first under its fixed name. The configured folders follow in the order of the
  // settings, converted to the modified UTF-7 that IMAP uses for mailbox names; the role of each
  // pair is dropped.
  std::vector<std::string> out{"INBOX"};
  for (const auto& [role, name] : *dirs) out.push_back(common::helpers::ToImap4Utf7(name));
  return out;
}

orvo::Result<bool> pgStorage::IsRecoveryEnabled(const Context&, const std::string& domain) {
  auto on = settings::IsRecoveryEnabled(domain);
  if (!on) return trace::Failure(on);
  return on;
}

orvo::Result<std::string> pgStorage::GetRecoveryName(const Context&, const std::string& domain) {
  auto name = settings::GetRecoveryUtf7Name(domain);
  if (!name) return trace::Failure(name);
  return name;
}

orvo::Result<bool> pgStorage::GetRecoveryHide(const Context& ctx, const std::string& domain,
                                              const std::string& user) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  // The flag is looked up per user, but the name of the folder it belongs to comes from the
  // domain's settings, so the name must be resolved before the statement can run.
  auto name = settings::GetRecoveryUtf7Name(domain);
  if (!name) return trace::Failure(name);
  auto hide = sql::GetFolderHide(ctx, **p, domain, MailboxPrefix(user), *name);
  if (!hide) return trace::Failure(hide);
  return hide;
}

orvo::Error pgStorage::SetRecoveryHide(const Context& ctx, const std::string& domain,
                                       const std::string& user, bool hide) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  // Resolved the same way as in GetRecoveryHide, so that a flag written here is read back from the
  // same folder.
  auto name = settings::GetRecoveryUtf7Name(domain);
  if (!name) return trace::Trace(name.error());
  return trace::Trace(sql::SetFolderHide(ctx, **p, domain, MailboxPrefix(user), *name, hide));
}

orvo::Result<std::uint64_t> pgStorage::GetDeletedMsgCount(const Context& ctx,
                                                          const std::string& domain,
                                                          const std::string& lp,
                                                          const std::string& path) {
  auto p = Ready();
  if (!p) return trace::Failure(p);
  // The other methods here get the user in one piece; this one joins lp and domain with an @
  // before it asks for the mailbox prefix.
  auto n = sql::GetDeletedCount(ctx, **p, domain, MailboxPrefix(lp + "@" + domain), path);
  if (!n) return trace::Failure(n);
  return n;
}

orvo::Result<std::int64_t> pgStorage::GetQuotaThreshold(const Context&, const std::string& domain) {
  auto params = settings::GetParams(domain);
  if (!params) return trace::Failure(params);
  // A stored 0 counts as not set and is answered with 90, while 75 comes back as 75. A caller
  // therefore never sees 0.
  return (*params)->QuotaNotifyThreshold == 0 ? 90 : (*params)->QuotaNotifyThreshold;
}

}  // namespace orvo::plugins::mailstorage::pgsql2
