/*
 * Looks up a domain's storage entry in the settings tree and derives folder names from it. The
 * other lookups go through GetParams, so an unknown domain gives them all the same error. Empty
 * names fall back to defaults in two ways: the recovery name is written into the entry, the shared
 * root is only substituted in the answer. The UTF-7 variants encode what the plain ones return.
 */
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"

#include "internal/common/helpers/helpers.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/tools/tools.h"
#include "internal/settings_v2/settings.h"

namespace orvo::plugins::mailstorage::pgsql2::settings {

namespace trace = common::trace;

const orvo::Error ErrUnknownDomain = orvo::NewError("unknown domain");

std::shared_ptr<StorageParams> EmptyParams(std::string_view pluginName) {
  auto p = std::make_shared<StorageParams>();
  p->PluginName = pluginName;
  p->AccessKey = common::util::tools::GenRandomString(8);
  p->MailboxDistributionPattern = "*";
  p->Host = "localhost";
  p->Port = 5432;
  p->MboxesDb = "orvo_mailboxes";
  p->User = "orvo";
  p->MaxConn = 40;
  p->DefaultUserQuota = 51200;
  p->TrashAdditionalQuota = 100;
  p->QuotaNotifyThreshold = 90;
  // A new entry starts out marked as not ready.
  p->StorageNotReady = true;
  p->Archive = "Архив";
  p->Drafts = "Черновики";
  p->Junk = "Спам";
  p->Sent = "Отправленные";
  p->Trash = "Корзина";
  p->Recovery = DefaultRecovery;
  p->SharedRoot = DefaultSharedRoot;
  return p;
}

orvo::Result<std::shared_ptr<StorageParams>> GetParams(const std::string& domain) {
  // An entry of another storage plugin counts as none.
  auto p = std::dynamic_pointer_cast<StorageParams>(
      settings_v2::S->System.MailStorages.GetStorage(domain));
  // The cast gives null for a missing entry as well as for one of another type, so callers cannot
  // tell the two apart.
  if (!p) return trace::Failure(ErrUnknownDomain);
  return p;
}

orvo::Result<std::map<std::string, std::string>> GetDefDirs(const std::string& domain) {
  auto p = GetParams(domain);
  if (!p) return trace::Failure(p);
  // Not read from the field like the others: it may be empty, and this call fills it in, so
  // listing the folders can change the settings.
  auto recovery = GetRecoveryName(domain);
  if (!recovery) return trace::Failure(recovery);
  return std::map<std::string, std::string>{{"Archive", (*p)->Archive}, {"Drafts", (*p)->Drafts},
                                            {"Junk", (*p)->Junk},       {"Sent", (*p)->Sent},
                                            {"Trash", (*p)->Trash},     {"Recovery", *recovery}};
}

orvo::Result<std::string> GetRecoveryName(const std::string& domain) {
  auto p = GetParams(domain);
  if (!p) return trace::Failure(p);
  // The usual case returns here without opening a settings transaction.
  if (!(*p)->Recovery.empty()) return (*p)->Recovery;
  // Written back, so that the stored document names the default too.
  std::string name;
  settings_v2::WithTx([&] {
    // Tested again inside the transaction, since another caller may have set the name after the
    // first test; that name is then kept and returned.
    if ((*p)->Recovery.empty()) (*p)->Recovery = DefaultRecovery;
    name = (*p)->Recovery;
  });
  return name;
}

orvo::Result<std::string> GetRecoveryUtf7Name(const std::string& domain) {
  auto name = GetRecoveryName(domain);
  if (!name) return trace::Failure(name);
  return common::helpers::ToImap4Utf7(*name);
}

orvo::Result<bool> IsRecoveryEnabled(const std::string& domain) {
  auto p = GetParams(domain);
  if (!p) return trace::Failure(p);
  return (*p)->RecoveryEnabled;
}

orvo::Result<std::string> GetSharedRoot(const std::string& domain) {
  auto p = GetParams(domain);
  if (!p) return trace::Failure(p);
  // The explicit std::string is needed: a string_view does not convert implicitly, and both
  // branches must have one type.
  return (*p)->SharedRoot.empty() ? std::string(DefaultSharedRoot) : (*p)->SharedRoot;
}

orvo::Result<std::string> GetUtf7SharedRoot(const std::string& domain) {
  auto root = GetSharedRoot(domain);
  if (!root) return trace::Failure(root);
  return common::helpers::ToImap4Utf7(*root);
}

}  // namespace orvo::plugins::mailstorage::pgsql2::settings
