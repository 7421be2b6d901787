/*
 * Adds, deletes and renames mail domains and reports the state of a rename. A new name, whether
 * for an added domain or as the target of a rename, first goes through NormalDomainName, and its
 * result is what gets compared, stored and handed on. Adding and deleting change the configuration
 * within the request. A rename is first recorded in the settings database and then either queued
 * as a task or started directly, and the status handler reads that record back.
 */
#include "internal/engines/ui/handlers/admin/domains/domains.h"

#include <utf8proc.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/idna.h"
#include "internal/common/util/text.h"
#include "internal/engines/bg_tasks_queue/bg_tasks_queue.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/handlers/admin/domains/mailstorage/settings/settings.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/bg_tasks.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/task_payloads.h"

namespace orvo::engines::ui::handlers::admin::domains {

namespace trace = common::trace;
namespace util = common::util;
namespace journal = common::journal;
namespace ms = plugins::mailstorage;
namespace userdb = plugins::userdb;
namespace settingsdb = plugins::settingsdb;
namespace base = plugins::base;
using settings_v2::S;

namespace {

// Expects a rune of a name already in lower case, which is why ASCII capitals are refused. Beyond
// ASCII the Unicode category decides: letters, decimal digits and combining marks pass, the marks
// because many scripts cannot write their words without them.
bool HostNameRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-';
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Works in two passes: the first checks the characters of the Unicode form, the second the lengths
// and hyphens of its Punycode form. The caller gets the Unicode form back, so "ПРИМЕР.рф" becomes
// "пример.рф"; the ASCII form serves only for measuring.
orvo::Result<std::string> NormalDomainName(std::string_view name) {
  std::string_view trimmed = util::TrimSpace(name);
  // Checked before lowering and decoding, which both need well-formed UTF-8.
  if (!util::IsValidUTF8(trimmed))
    return trace::Failure(
        trace::Errorf("Invalid domain name {}: not UTF-8", util::GoQuote(trimmed)));
  std::string d = util::ToLower(trimmed);
  auto bad = [&](std::string_view why) {
    return trace::Failure(trace::Errorf("Invalid domain name {}: {}", util::GoQuote(d), why));
  };
  if (d.empty()) return trace::Failure(trace::Error("Domain name is empty"));
  std::string_view rest = d;
  // Counts the runes since the last dot; a dot met at zero means a leading or doubled dot.
  size_t label = 0;
  while (!rest.empty()) {
    auto r = util::DecodeRune(rest);
    rest.remove_prefix(static_cast<size_t>(r.width));
    if (r.r == '.') {
      if (label == 0) return bad("empty label");
      label = 0;
      continue;
    }
    if (!HostNameRune(r.r)) return bad("only letters, digits, \"-\" and \".\" may be used");
    ++label;
  }
  // The loop sees an empty label only when a dot follows it, so a trailing dot as in "test." is
  // caught here.
  if (label == 0) return bad("empty label");
  // DNS limits apply to the encoded name, which for non-ASCII labels differs in length from what
  // was typed.
  auto ascii = util::IdnaDomainToPunycode(d);
  if (!ascii) return bad("no IDNA form");
  if (ascii->size() > 253) return bad("longer than 253 characters");
  size_t start = 0;
  // Walks the labels by their dots: "mail-1.example.test" gives the ranges 0 to 6, 7 to 14 and 15
  // to 19, and the last one ends the loop because no dot follows.
  while (start <= ascii->size()) {
    size_t dot = ascii->find('.', start);
    size_t end = dot == std::string::npos ? ascii->size() : dot;
    if (end - start > 63) return bad("a label is longer than 63 characters");
    if ((*ascii)[start] == '-' || (*ascii)[end - 1] == '-')
      return bad("a label begins or ends with \"-\"");
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return d;
}

// All refusals come before AddMailstorage, so a duplicate name, an unknown plugin kind or a plugin
// without storage settings leaves nothing stored.
orvo::Error AddDomain(Ctx& c) {
  addDomain in;
  if (auto err = router::Bind(c, in)) return err;
  auto domain = NormalDomainName(in.Domain);
  if (!domain) return tools::ServeError(c, domain.error());
  // Stored names are lowered for the comparison, so one kept in mixed case still counts as a
  // duplicate.
  for (const auto& local : ms::GetLocalDomains())
    if (util::ToLower(local) == *domain)
      return tools::ServeError(c, trace::Error("Domain already exists"));
  auto pool = plugins::pool::Pool.load();
  if (!pool) return tools::ServeError(c, trace::Trace(plugins::pool::ErrPluginsNoSuchPlugin));
  auto p = pool->Get(in.Type, base::TypeMailStorage);
  if (!p) return tools::ServeError(c, p.error());
  if (!std::dynamic_pointer_cast<ms::StorageSettings>(*p))
    return tools::ServeError(c, trace::Trace(ms::ErrUnsupportedPluginInterface));
  // The plugin supplies its own blank settings, so the entry has the shape that this kind expects.
  auto empty = (*p)->GetEmptySettings();
  if (auto err = mailstorage::settings::AddMailstorage(c.Context(), *domain, in.Type, empty))
    return tools::ServeError(c, err);
  return tools::ServeData(c, *domain);
}

// Removes the storage entry and then the user database providers found for the domain, each by its
// id.
orvo::Error DeleteDomain(Ctx& c) {
  std::string domain = c.Param("domain");
  S->System.MailStorages.DeleteStorage(domain);
  if (auto providers = userdb::GetPlugins(domain))
    for (const auto& [sid, plugin] : *providers) S->System.UserDBProviders.DeleteUserDB(sid);
  // A failure here is only journaled and the request still succeeds.
  if (auto err = settingsdb::SetMultiStorageResetTime(c.Context(), domain)) journal::Debug(err);
  return tools::ServeData(c);
}

orvo::Error RenameDomain(Ctx& c) {
  std::string oldName = c.Param("domain");
  auto newName = NormalDomainName(c.QueryParam("to"));
  if (!newName) return tools::ServeError(c, newName.error());
  if (ms::DomainIsLocal(*newName))
    return tools::ServeError(c, trace::Error("Domain already exists"));
  if (settingsdb::IsDomainRenaming(oldName))
    return tools::ServeError(c, trace::Error("Domain already renaming"));
  // The rename is recorded before any work starts, so that a second request for the same domain is
  // turned away by the check above.
  if (auto err = settingsdb::AddDomainRename(c.Context(), oldName))
    return tools::ServeError(c, err);
  if (settingsdb::BgTasksQueueEnabled(c.Context())) {
    auto s = settingsdb::Settings.load();
    if (!s) return tools::ServeError(c, trace::Error("no settings db"));
    types::RenameDomainTask task{oldName, *newName};
    if (auto err = s->PutBGTasksToQueue(c.Context(), "rename_domain", "domains",
                                        {common::jsoncodec::ToValue(task)}))
      return tools::ServeError(c, err);
  } else if (auto err = bg_tasks_queue::RenameDomain(tools::RootCtx(c), oldName, *newName, true)) {
    // Runs under the root context, because the rename must be able to outlast the request that
    // started it.
    return tools::ServeError(c, err);
  }
  return tools::ServeData(c);
}

// Refreshes the cluster status before looking the record up. A domain without a rename record gets
// an answer without data, not an error.
orvo::Error RenameDomainStatus(Ctx& c) {
  if (auto err = settingsdb::RefreshClusterStatus(c.Context())) return tools::ServeError(c, err);
  auto rec = settingsdb::GetDomainRename(c.Param("domain"));
  if (!rec) return tools::ServeData(c);
  return tools::ServeData(c, *rec);
}

}  // namespace orvo::engines::ui::handlers::admin::domains
