/*
 * Lists a domain's mailboxes with their sizes and quotas, and deletes, archives, exports, renames
 * or moves them between storage databases. Handlers find the domain's storage plugin by the name
 * in the path, either through Load, which demands several interfaces at once, or by asking for the
 * single one they need. Clearing recovery, renaming and moving go to the background queue when it
 * is enabled and are called directly otherwise. Renaming and deleting share one mark per mailbox
 * in the settings database, which keeps them from running on the same mailbox together.
 */
#include "internal/engines/ui/handlers/admin/domains/mailstorage/mailboxes/mailboxes.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/bg_tasks_queue/bg_tasks_queue.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/settings.h"
#include "internal/plugins/settingsdb/bg_tasks.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/types/task_payloads.h"

namespace orvo::engines::ui::handlers::admin::domains::mailstorage::mailboxes {

namespace trace = common::trace;
namespace util = common::util;
namespace journal = common::journal;
namespace jc = common::jsoncodec;
namespace ms = plugins::mailstorage;
namespace userdb = plugins::userdb;
namespace settingsdb = plugins::settingsdb;

namespace {

// A double, so that divisions by it keep the fraction.
constexpr double kMiB = 1048576.0;

// Files one task under the "mailstorage" group. Without a loaded settings database it returns an
// error, and the calling handler passes that on.
orvo::Error Queue(const common::Context& ctx, const std::string& method, boost::json::value data) {
  auto s = settingsdb::Settings.load();
  if (!s) return trace::Error("no settings db");
  return trace::Trace(s->PutBGTasksToQueue(ctx, method, "mailstorage", {std::move(data)}));
}

// The facets of the domain's storage plugin the pages use.
struct Storage {
  // The pointers below are casts of this same object and share its ownership, so the plugin stays
  // alive as long as a Storage does.
  plugins::base::PluginPtr Obj;
  std::shared_ptr<ms::Registry> Registry;
  std::shared_ptr<ms::StorageSettings> Settings;
  std::shared_ptr<ms::Mailboxes> Mailboxes;
  std::shared_ptr<ms::MailboxDeletion> Deletion;

  // Leads straight to the registry. With a Result<Storage> p, (*p)-> therefore calls the registry,
  // while p-> reaches the members of Storage itself.
  ms::Registry* operator->() const { return Registry.get(); }
};

// A facet that the plugin lacks comes out of its cast as null. Refusing the plugin unless all four
// are present lets handlers use them without checks of their own.
orvo::Result<Storage> Load(const std::string& domain) {
  auto obj = ms::GetPluginObject(domain);
  if (!obj) return trace::Failure(obj);
  Storage s{*obj, std::dynamic_pointer_cast<ms::Registry>(*obj),
            std::dynamic_pointer_cast<ms::StorageSettings>(*obj),
            std::dynamic_pointer_cast<ms::Mailboxes>(*obj),
            std::dynamic_pointer_cast<ms::MailboxDeletion>(*obj)};
  if (!s.Registry || !s.Settings || !s.Mailboxes || !s.Deletion)
    return trace::Failure(trace::Trace(ms::ErrUnsupportedPluginInterface));
  return s;
}

// The addresses a delete or a recovery clearing acts on: the named one as
// given, or every match of the search and access key.
orvo::Result<std::vector<types::Mbox>> Select(Ctx& c, const Storage& p, const std::string& domain) {
  // A named address is not looked up, so the result does not prove that the mailbox exists; a
  // caller that needs this must check it.
  std::string email = c.QueryParam("email");
  if (!email.empty()) return std::vector<types::Mbox>{types::Mbox{email, "", false, ""}};
  auto page = p->GetMailboxes(c.Context(), domain, c.QueryParam("accessKey"),
                              types::Pagination{c.QueryParam("search"), 0, 0});
  if (!page) return trace::Failure(page);
  return std::move(page->Items);
}

// The access keys of the domain's databases, the main one first; none for a
// plugin other than the PostgreSQL storage.
std::optional<std::vector<std::string>> AccessKeys(const std::string& domain) {
  // No value means that there are no keys to check against, which is different from a list without
  // the wanted key: StartChangeStorage skips its key check in the first case and refuses in the
  // second.
  auto meta = ms::GetPluginMeta(domain);
  if (!meta) return std::nullopt;
  auto params = std::dynamic_pointer_cast<ms::StorageParams>(*meta);
  if (!params || params->PluginName != "pgStorage") return std::nullopt;
  std::vector<std::string> keys{params->AccessKey};
  for (const auto& m : params->MultiStorageConnects) keys.push_back(m.AccessKey);
  return keys;
}

}  // namespace

// With 5242880 bytes, 1572864 recovery bytes and a quota of 20 the texts are "5.00 MB", "20 MB",
// "25%" and "1.50 MB".
Figures FormatFigures(std::int64_t bytes, std::int64_t recoveryBytes, std::int64_t quotaMB) {
  double sizeMB = static_cast<double>(bytes) / kMiB;
  // A quota of 0 shows as 0% used and keeps the division from running on zero.
  double used = quotaMB == 0 ? 0 : sizeMB / static_cast<double>(quotaMB) * 100;
  return Figures{fmt::format("{:.2f} MB", sizeMB), fmt::format("{} MB", quotaMB),
                 fmt::format("{:.0f}%", used),
                 fmt::format("{:.2f} MB", static_cast<double>(recoveryBytes) / kMiB)};
}

// Any other text, including the empty one or "yes", reads as false, which SetArchive takes as a
// request to unarchive.
bool ParseArchive(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// Builds the page in two steps: the addresses are copied into rows first, then each row gets its
// prefix and figures. The total comes from the storage's page, so it can exceed the number of rows
// sent.
orvo::Error Get(Ctx& c) {
  std::string domain = c.Param("domain");
  auto p = Load(domain);
  if (!p) return tools::ServeError(c, p.error());
  auto& plugin = *p;
  // Loaded once ahead of the rows, as it stands in for each mailbox without a quota of its own.
  auto defaultQuota = plugin.Settings->GetDefaultQuota(domain);
  if (!defaultQuota) return tools::ServeError(c, defaultQuota.error());
  types::Pagination pagi{c.QueryParam("search"), tools::IntQuery(c, "page"),
                         tools::IntQuery(c, "size")};
  auto page = plugin->GetMailboxes(c.Context(), domain, c.QueryParam("access_key"), pagi);
  if (!page) return tools::ServeError(c, page.error());
  listing out;
  for (auto& m : page->Items) {
    Mailbox item;
    item.Mbox = std::move(m);
    out.Mailboxes.push_back(std::move(item));
  }
  auto name = plugin.Obj->GetName(c.Context());
  if (!name) return tools::ServeError(c, name.error());
  out.Type = *name;
  auto meta = ms::GetPluginMeta(domain);
  if (!meta) return tools::ServeError(c, meta.error());
  if (out.Type == "pgStorage")
    if (auto keys = AccessKeys(domain)) out.MultistorageAccessKeys = std::move(*keys);
  for (auto& item : out.Mailboxes) {
    item.Mbox.Prefix = plugin.Mailboxes->GetPrefix(item.Mbox.Email);
    auto info = plugin->GetMboxInfo(c.Context(), domain, item.Mbox.Email);
    // One mailbox with unreadable figures does not spoil the list: its row stays, with the default
    // figures. A failed quota lookup below does end the request.
    if (!info) {
      journal::Debug(info.error());
      continue;
    }
    auto kib = userdb::GetUserQuota(c.Context(), domain, item.Mbox.Email, false);
    if (!kib) return tools::ServeError(c, kib.error());
    // From KiB to whole megabytes, rounded toward zero: 10240 gives 10 and 1536 gives 1. A result
    // of -1 takes the domain's default.
    std::int64_t quota = *kib / 1024;
    if (quota == -1) quota = *defaultQuota;
    auto f = FormatFigures(info->Bytes, info->RecoveryBytes, quota);
    item.Count = info->Messages;
    item.Size = f.Size;
    item.Quota = f.Quota;
    item.QuotaUsed = f.QuotaUsed;
    item.RecoverySize = f.RecoverySize;
  }
  return tools::ServeData(c, out, page->Total);
}

// Works through the selection one by one and stops at the first failure. Mailboxes deleted before
// it stay deleted, so an error answer does not mean that nothing changed.
orvo::Error Delete(Ctx& c) {
  std::string domain = c.Param("domain");
  auto p = Load(domain);
  if (!p) return tools::ServeError(c, p.error());
  auto selected = Select(c, *p, domain);
  if (!selected) return tools::ServeError(c, selected.error());
  bool named = !c.QueryParam("email").empty();
  // A search never deletes archived mailboxes; one of those has to be named by its address.
  if (!named) std::erase_if(*selected, [](const types::Mbox& m) { return m.Archived; });
  // Kept instead of returned at once, so that the reset time after the loop is still set when only
  // part of the selection was deleted.
  orvo::Error failure;
  for (const auto& m : *selected) {
    if (settingsdb::IsMailboxRenaming(m.Email)) {
      failure = trace::Error("Mailbox already renaming");
      break;
    }
    // Deletion borrows the rename mark: while it is set, a rename, a move or another deletion of
    // this mailbox is refused.
    if (auto err = settingsdb::AddMailboxRename(c.Context(), m.Email)) {
      failure = err;
      break;
    }
    auto err = p->Deletion->DeleteMailbox(c.Context(), domain, m.Email);
    // Cleared before the result of the deletion is looked at, so a failed one does not leave the
    // mailbox blocked. The root context lets this happen even when the request has ended
    // meanwhile.
    if (auto e = settingsdb::RemoveMailboxRename(tools::RootCtx(c), m.Email)) journal::Debug(e);
    if (err) {
      failure = err;
      break;
    }
  }
  if (!selected->empty())
    if (auto err = settingsdb::SetMultiStorageResetTime(c.Context(), domain)) journal::Debug(err);
  if (failure) return tools::ServeError(c, failure);
  return tools::ServeData(c);
}

orvo::Error ClearRecovery(Ctx& c) {
  std::string domain = c.Param("domain");
  auto p = Load(domain);
  if (!p) return tools::ServeError(c, p.error());
  auto selected = Select(c, *p, domain);
  if (!selected) return tools::ServeError(c, selected.error());
  // A named mailbox is looked up first: a task for one that does not exist
  // would wait in the queue and fail on every node that claims it.
  if (std::string email = c.QueryParam("email"); !email.empty()) {
    // The search may bring back other addresses than the one asked for, so the exact address is
    // looked for among them, ignoring case.
    auto found = (*p)->GetMailboxes(c.Context(), domain, "", types::Pagination{email, 0, 0});
    if (!found) return tools::ServeError(c, found.error());
    if (std::ranges::none_of(found->Items, [&](const types::Mbox& m) {
          return util::ToLower(m.Email) == util::ToLower(email);
        }))
      return tools::ServeError(c, trace::Error("Mailbox does not exist"));
  }
  // Stops at the first failure; mailboxes handled before it have already been queued or cleared.
  for (const auto& m : *selected) {
    orvo::Error err;
    if (settingsdb::BgTasksQueueEnabled(c.Context()))
      err = Queue(c.Context(), "clear_recovery",
                  jc::ToValue(types::ClearRecoveryTask{domain, m.Email}));
    else
      err = p->Deletion->ClearRecovery(c.Context(), domain, m.Email);
    if (err) return tools::ServeError(c, err);
  }
  return tools::ServeData(c);
}

// Needs only the Mailboxes interface, so it skips Load and its wider demands. The journal entry is
// written after the storage has accepted the change.
orvo::Error SetArchive(Ctx& c) {
  std::string domain = c.Param("domain");
  std::string email = util::ToLower(c.QueryParam("email"));
  bool archive = ParseArchive(c.QueryParam("archive"));
  auto p = ms::GetPlugin<ms::Mailboxes>(domain);
  if (!p) return tools::ServeError(c, p.error());
  if (auto err = (*p)->SetMailboxArchived(c.Context(), domain, email, archive))
    return tools::ServeError(c, err);
  journal::WEBInfo(fmt::format("Mailbox ({}) {}", email, archive ? "archived" : "unarchived"));
  return tools::ServeData(c);
}

orvo::Error GetExport(Ctx& c) {
  std::string domain = c.Param("domain");
  auto p = ms::GetPlugin<ms::Exports>(domain);
  if (!p) return tools::ServeError(c, p.error());
  auto info = (*p)->GetExportInfo(c.Context(), domain, c.Param("email"));
  if (!info) return tools::ServeError(c, info.error());
  return tools::ServeData(c, *info);
}

// Takes the mailbox from the path and only the target folder from the body. Progress is read
// separately through GetExport.
orvo::Error StartExport(Ctx& c) {
  std::string domain = c.Param("domain");
  exportStart in;
  if (auto err = router::Bind(c, in)) return err;
  auto p = ms::GetPlugin<ms::Exports>(domain);
  if (!p) return tools::ServeError(c, p.error());
  if (auto err = (*p)->StartExportMailbox(c.Context(), domain, c.Param("email"), in.TargetFolder))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

orvo::Error RenameMailbox(Ctx& c) {
  std::string domain = c.Param("domain");
  std::string oldEmail = util::ToLower(c.Param("email"));
  std::string to(util::TrimSpace(c.QueryParam("to")));
  // An empty local part or one with an "@" would make an address that no
  // mailbox can have.
  if (to.empty() || to.find('@') != std::string::npos)
    return tools::ServeError(c, trace::Error("Invalid local part"));
  std::string newEmail = util::ToLower(fmt::format("{}@{}", to, domain));
  // The same address after lowering is a finished rename. Without this early answer the search
  // below would find the mailbox itself and report it as existing.
  if (oldEmail == newEmail) return tools::ServeData(c);
  auto p = Load(domain);
  if (!p) return tools::ServeError(c, p.error());
  auto found = (*p)->GetMailboxes(c.Context(), domain, "", types::Pagination{newEmail, 0, 0});
  if (!found) return tools::ServeError(c, found.error());
  for (const auto& m : found->Items)
    if (util::ToLower(m.Email) == newEmail)
      return tools::ServeError(c, trace::Error("Mailbox already exists"));
  if (settingsdb::IsMailboxRenaming(oldEmail))
    return tools::ServeError(c, trace::Error("Mailbox already renaming"));
  // Set after the checks that can refuse the request and before the work starts, so a refused
  // rename leaves no mark behind.
  if (auto err = settingsdb::AddMailboxRename(c.Context(), oldEmail))
    return tools::ServeError(c, err);
  orvo::Error err;
  if (settingsdb::BgTasksQueueEnabled(c.Context()))
    err = Queue(c.Context(), "rename_mailbox",
                jc::ToValue(types::RenameMailboxTask{domain, oldEmail, newEmail}));
  else
    err = bg_tasks_queue::RenameMailbox(c.Context(), domain, oldEmail, newEmail, true);
  if (err) return tools::ServeError(c, err);
  return tools::ServeData(c);
}

// Prepares the move in the storage, starts or queues it, and answers with the storage's own record
// of it, so the page has a state to show at once.
orvo::Error StartChangeStorage(Ctx& c) {
  std::string domain = c.Param("domain");
  std::string email = util::ToLower(c.Param("email"));
  std::string key = c.QueryParam("new_access_key");
  if (settingsdb::IsMailboxRenaming(email))
    return tools::ServeError(c, trace::Error("Mailbox already renaming"));
  // The storage would take a key that names none of the domain's databases
  // for its main one and report the move done: such a key is refused here.
  if (auto keys = AccessKeys(domain); keys && std::ranges::find(*keys, key) == keys->end())
    return tools::ServeError(
        c, trace::Errorf("No storage database with the access key {}", util::GoQuote(key)));
  auto p = ms::GetPlugin<ms::StorageMoves>(domain);
  if (!p) return tools::ServeError(c, p.error());
  // Comes before the task is handed out, so a move that the storage refuses to prepare never
  // reaches the queue.
  if (auto err = (*p)->PrepareChangeStorage(c.Context(), domain, email, key))
    return tools::ServeError(c, err);
  orvo::Error err;
  if (settingsdb::BgTasksQueueEnabled(c.Context()))
    err = Queue(c.Context(), "change_storage",
                jc::ToValue(types::ChangeStorageTask{domain, email, key}));
  else
    err = bg_tasks_queue::ChangeStorage(tools::RootCtx(c), domain, email, key, true);
  // A move that could not be started or queued ends here, before its record is read.
  if (err) return tools::ServeError(c, err);
  auto info = (*p)->GetChangeStorageInfo(c.Context(), domain, email);
  if (!info) return tools::ServeError(c, info.error());
  return tools::ServeData(c, *info);
}

// Lowers the address just as StartChangeStorage does, so that both ask the storage for the same
// record.
orvo::Error GetChangeStorage(Ctx& c) {
  std::string domain = c.Param("domain");
  auto p = ms::GetPlugin<ms::StorageMoves>(domain);
  if (!p) return tools::ServeError(c, p.error());
  auto info = (*p)->GetChangeStorageInfo(c.Context(), domain, util::ToLower(c.Param("email")));
  if (!info) return tools::ServeError(c, info.error());
  return tools::ServeData(c, *info);
}

}  // namespace orvo::engines::ui::handlers::admin::domains::mailstorage::mailboxes
