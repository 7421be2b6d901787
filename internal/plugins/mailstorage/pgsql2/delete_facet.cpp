// Deleting a mailbox, and emptying its recovery folder.
#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/admin/delete.h"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"
#include "internal/plugins/settingsdb/bg_tasks.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/types/task_payloads.h"

namespace orvo::plugins::mailstorage::pgsql2 {

namespace trace = common::trace;
namespace journal = common::journal;

// The mailbox goes first and the domain's reset time is set last, after a deletion that succeeded.
// In the reverse order another node could drop its cached prefix and load it again while the
// mailbox still exists.
orvo::Error pgStorage::DeleteMailbox(const Context& ctx, const std::string& domain,
                                     const std::string& email) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  if (auto err = admin::DeleteMailbox(ctx, **p, domain, common::util::ToLower(email),
                                      inboxDefaultsCache.get()))
    return trace::Trace(err);
  // Other nodes drop the prefix from their caches.
  return trace::Trace(settingsdb::SetMultiStorageResetTime(ctx, domain));
}

// Empties the recovery folder in up to two stages: TruncateFolder always runs, and when the
// background queue is on, the message ids it returns are handed to queued tasks. A mailbox that
// does not exist counts as already empty.
orvo::Error pgStorage::ClearRecovery(const Context& ctx, const std::string& domain,
                                     const std::string& email) {
  auto p = Ready();
  if (!p) return trace::Trace(p.error());
  auto folder = settings::GetRecoveryUtf7Name(domain);
  if (!folder) return trace::Trace(folder.error());
  const auto address = common::util::ToLower(email);
  const auto prefix = tools::GetPrefix(address);
  auto db = (*p)->Get(ctx, domain, prefix);
  // This has to come before the general error check below, which would otherwise turn a missing
  // mailbox into a failure.
  if (!db && trace::Is(db.error(), common::dbi::pgpool::ErrNoRows)) {
    journal::Debug("ClearRecovery skipped: no mailbox found");
    return {};
  }
  if (!db) return trace::Trace(db.error());
  // The mailbox's tables are brought up to date before the truncation touches them; if that fails,
  // nothing is truncated.
  if (auto err = migrate::MboxMigrate(ctx, *db, prefix)) return trace::Trace(err);
  // Read once, because the same answer must steer both the truncation and the queueing. Were it
  // read again later, a switch flipped in between could leave returned ids without a task.
  const bool background = settingsdb::BgTasksQueueEnabled(ctx);
  auto ids = admin::TruncateFolder(ctx, **p, domain, prefix, *folder, background);
  if (!ids) return trace::Trace(ids.error());
  if (!background) return {};
  auto s = settingsdb::Settings.load();
  if (!s) return trace::Error("settings is nil");
  // One task holds at most 1000 ids: 2500 ids give tasks of 1000, 1000 and 500. With no ids the
  // loop does not run and the call succeeds.
  for (std::size_t at = 0; at < ids->size(); at += 1000) {
    types::DeleteMessagesTask task;
    task.Folder = *folder;
    task.Email = address;
    // The min cuts the last batch short: with 2500 ids and at = 2000 it stops at 2500, not 3000.
    for (std::size_t i = at; i < std::min(ids->size(), at + 1000); ++i)
      task.MessagesIds.push_back(static_cast<std::uint64_t>((*ids)[i]));
    if (auto err = s->PutBGTasksToQueue(ctx, "delete_messages", "mailstorage",
                                        {common::jsoncodec::ToValue(task)}))
      return trace::Trace(err);
  }
  return {};
}

}  // namespace orvo::plugins::mailstorage::pgsql2
