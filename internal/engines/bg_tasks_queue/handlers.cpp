// The task handlers and the work they do.
#include <fmt/format.h>

#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/bg_tasks_queue/bg_tasks_queue.h"
#include "internal/engines/mail/extensions/cidr_access/cidr_access.h"
#include "internal/engines/mail/extensions/dkim/dkim.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/migration/migration.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/rename_unfinished.h"
#include "internal/plugins/settingsdb/cluster_status.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/imap.h"
#include "internal/types/task_payloads.h"

namespace orvo::engines::bg_tasks_queue {

namespace trace = common::trace;
namespace journal = common::journal;
namespace mailstorage = plugins::mailstorage;
namespace settingsdb = plugins::settingsdb;
namespace userdb = plugins::userdb;
namespace mbox = mail::mbox;

namespace {

// Runs fn with the task's payload. A task without data is done at once; a
// payload that cannot be read keeps its row failing until it is deleted.
template <class Payload, class F>
orvo::Error WithPayload(const types::BGTask& task, F&& fn) {
  if (!task.Data) return {};
  Payload p;
  if (auto err = p.Unmarshal(*task.Data)) return trace::Trace(err);
  return trace::Trace(fn(p));
}

// fn's error on the facet of the domain's storage plugin, or the failure to
// find it.
template <class Facet, class F>
orvo::Error OnStorage(const std::string& domain, F&& fn) {
  auto p = mailstorage::GetPlugin<Facet>(domain);
  if (!p) return trace::Trace(p.error());
  return trace::Trace(fn(**p));
}

void DebugOnError(const orvo::Error& err) {
  if (err) journal::Debug(trace::Trace(err));
}

// The renames run apart from their caller; they end with the context they
// were given.
common::TaskGroup& RenameTasks() {
  static common::TaskGroup tasks;
  return tasks;
}

// Closes a handler's mailbox however the handler ends. The handler's own
// result is what the queue sees, so a failed close goes to the debug log.
struct MBoxCloser {
  const Context& ctx;
  mbox::MBox& m;
  ~MBoxCloser() {
    if (auto err = m.Close(ctx)) journal::Debug(trace::Trace(err));
  }
};

orvo::Error deleteMessages(const Context& ctx, const std::string& email, const std::string& folder,
                           bool moveToRecovery, const std::vector<std::uint64_t>& ids) {
  auto m = mbox::NewMBox(ctx, email);
  if (!m) return trace::Trace(m.error());
  MBoxCloser closer{ctx, **m};
  auto sel = (*m)->SelectFolder(ctx, folder, false);
  if (!sel) {
    if (!trace::Is(sel.error(), mbox::ErrImapMailboxNameDoesNotExists))
      return trace::Trace(sel.error());
    // The folder was removed after its messages were marked: they are the
    // mailbox's rows all the same, and the folder's own removal waits until
    // none of them is left. Only rows still marked deleted go; nothing of
    // the removed folder is saved.
    return trace::Trace((*m)->Inbox->RemoveDeletedMessages(ctx, ids));
  }
  int moved = 0;
  if (moveToRecovery) {
    auto n = (*m)->Selected->CheckBatchAndMoveMsgsToRecovery(ctx, ids);
    if (!n) return trace::Trace(n.error());
    moved = *n;
  }
  if (auto err = (*m)->Selected->RemoveDeletedMessages(ctx, ids)) return trace::Trace(err);
  journal::Debug(fmt::format(
      "BG_DeleteMessages: deleted {} messages from folder \"{}\", recovery enabled - {}, moved to "
      "recovery - {}",
      ids.size(), common::helpers::FromImap4Utf7(folder), moveToRecovery, moved));
  return {};
}

orvo::Error deleteFolder(const Context& ctx, const std::string& email, const std::string& folder) {
  auto m = mbox::NewMBox(ctx, email);
  if (!m) return trace::Trace(m.error());
  MBoxCloser closer{ctx, **m};
  auto n = (*m)->GetDeletedFolderMessagesCount(ctx, folder);
  if (!n) return trace::Trace(n.error());
  // The folder's queued message deletions run first; the row is tried again.
  if (*n > 0) return trace::Error("folder still has deleted messages, waiting");
  if (auto err = (*m)->RemoveDeletedFolder(ctx, folder)) return trace::Trace(err);
  journal::Debug(fmt::format("BG_DeleteFolder: deleted folder \"{}\"",
                             common::helpers::FromImap4Utf7(folder)));
  return {};
}

// Sets the domain of a settings entry under the settings write lock; the
// change goes to the storer.
template <class Meta>
void SetEntryDomain(const std::shared_ptr<Meta>& meta, const std::string& domain) {
  settings_v2::WithTx([&] { meta->SetDomain(domain); });
}

// The part of a domain rename outside the mail storage, run as the last step
// of the storage's rename transaction. Should a step fail, what the steps
// before it changed is put back, so that the rollback of the storage leaves
// the whole domain as it was. Leaving migration mode cannot be put back, so
// it comes last.
orvo::Error finishDomainRename(const Context& ctx, const std::string& oldDomain,
                               const std::string& newDomain,
                               const settings_v2::base::SettingsObject& storageEntry) {
  std::vector<std::function<void()>> undo;
  auto fail = [&](orvo::Error err) {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    return err;
  };

  auto providers = userdb::GetPlugins<userdb::TasksPlugin>(oldDomain);
  if (!providers && trace::Is(providers.error(), userdb::ErrUnsupportedPluginInterface))
    return fail(trace::Trace(providers.error()));
  if (providers) {
    for (const auto& [sid, p] : *providers) {
      if (auto err = p->RenameDomain(ctx, sid, oldDomain, newDomain))
        return fail(trace::Trace(err));
      undo.push_back([&ctx, p, sid, oldDomain, newDomain] {
        DebugOnError(p->RenameDomain(ctx, sid, newDomain, oldDomain));
      });
      auto meta = std::dynamic_pointer_cast<types::UserDBProviderMetaHolder>(
          settings_v2::S->System.UserDBProviders.GetUserDB(sid));
      if (meta) {
        SetEntryDomain(meta, newDomain);
        undo.push_back([meta, oldDomain] { SetEntryDomain(meta, oldDomain); });
      }
    }
  }

  if (auto meta = std::dynamic_pointer_cast<types::MailStorageMetaHolder>(storageEntry)) {
    SetEntryDomain(meta, newDomain);
    undo.push_back([meta, oldDomain] { SetEntryDomain(meta, oldDomain); });
  }

  if (auto err = mail::extensions::dkim::MoveDomainKey(ctx, oldDomain, newDomain))
    return fail(trace::Trace(err));
  undo.push_back([&ctx, oldDomain, newDomain] {
    DebugOnError(mail::extensions::dkim::MoveDomainKey(ctx, newDomain, oldDomain));
  });
  if (auto err = mail::extensions::cidr_access::MoveEnabledForDom(ctx, oldDomain, newDomain))
    return fail(trace::Trace(err));
  undo.push_back([&ctx, oldDomain, newDomain] {
    DebugOnError(mail::extensions::cidr_access::MoveEnabledForDom(ctx, newDomain, oldDomain));
  });

  if (migration::EnabledForDom(ctx, oldDomain))
    if (auto err = migration::DelSettings(ctx, oldDomain)) return fail(trace::Trace(err));
  return {};
}

// The rename's error when it is unfinished: the task is tried again until
// the mailboxes left behind are complete. Meanwhile the new domain is marked
// as renaming too, which keeps its users away: a login would make a fresh,
// empty table set under a new prefix whose tables still wait under the old.
orvo::Error renameDomain(const Context& ctx, const std::shared_ptr<mailstorage::Renames>& plugin,
                         const std::string& oldDomain, const std::string& newDomain,
                         const settings_v2::base::SettingsObject& storageEntry) {
  orvo::Error renameErr = plugin->RenameDomain(ctx, oldDomain, newDomain, [&] {
    return finishDomainRename(ctx, oldDomain, newDomain, storageEntry);
  });
  if (!renameErr) renameErr = settingsdb::RemoveDomainRename(ctx, oldDomain);
  if (renameErr) {
    journal::Debug(trace::Trace(renameErr));
    DebugOnError(settingsdb::UpdateDomainRename(ctx, oldDomain, renameErr));
    if (!trace::Is(renameErr, mailstorage::ErrRenameUnfinished)) return {};
    if (!settingsdb::IsDomainRenaming(newDomain))
      DebugOnError(settingsdb::AddDomainRename(ctx, newDomain));
    return trace::Trace(renameErr);
  }
  DebugOnError(settingsdb::RemoveDomainRename(ctx, newDomain));
  DebugOnError(settingsdb::SetMultiStorageResetTime(ctx, oldDomain));
  DebugOnError(settingsdb::SetMultiStorageResetTime(ctx, newDomain));
  return {};
}

}  // namespace

orvo::Error ChangeStorage(const Context& ctx, const std::string& domain, const std::string& email,
                          const std::string& newAccessKey, bool dropOnError) {
  return OnStorage<mailstorage::StorageMoves>(domain, [&](auto& p) {
    return p.StartChangeStorage(ctx, domain, email, newAccessKey, dropOnError);
  });
}

orvo::Error RenameMailbox(const Context& ctx, const std::string& domain,
                          const std::string& oldEmail, const std::string& newEmail,
                          bool dropOnError) {
  auto p = mailstorage::GetPlugin<mailstorage::Renames>(domain);
  if (!p) return trace::Trace(p.error());
  auto err = (*p)->RenameMailbox(ctx, domain, oldEmail, newEmail);
  // Kept, the mark keeps the mailbox locked for logins while the queue
  // retries.
  if (err && !dropOnError) return trace::Trace(err);
  DebugOnError(settingsdb::RemoveMailboxRename(ctx, oldEmail));
  DebugOnError(settingsdb::SetMultiStorageResetTime(ctx, domain));
  return trace::Trace(err);
}

orvo::Error RenameDomain(const Context& ctx, const std::string& oldDomain,
                         const std::string& newDomain, bool async) {
  auto p = mailstorage::GetPlugin<mailstorage::Renames>(oldDomain);
  // An unfinished rename moved the domain's settings already: the new
  // domain's plugin completes it.
  if (!p) {
    auto renamed = mailstorage::GetPlugin<mailstorage::Renames>(newDomain);
    if (!renamed) return trace::Trace(p.error());
    p = std::move(renamed);
  }
  auto entry = settings_v2::S->System.MailStorages.GetStorage(common::util::ToLower(oldDomain));
  if (async) {
    RenameTasks().Go([ctx, plugin = *p, oldDomain, newDomain, entry] {
      std::ignore = renameDomain(ctx, plugin, oldDomain, newDomain, entry);
    });
    return {};
  }
  return trace::Trace(renameDomain(ctx, *p, oldDomain, newDomain, entry));
}

void WaitRenames() { RenameTasks().Wait(); }

orvo::Error handleClearRecovery(const Context& ctx, const types::BGTask& task) {
  return WithPayload<types::ClearRecoveryTask>(task, [&](const auto& t) {
    return OnStorage<mailstorage::MailboxDeletion>(
        t.Domain, [&](auto& p) { return p.ClearRecovery(ctx, t.Domain, t.Email); });
  });
}

orvo::Error handleRenameMailbox(const Context& ctx, const types::BGTask& task) {
  return WithPayload<types::RenameMailboxTask>(task, [&](const auto& t) {
    return RenameMailbox(ctx, t.Domain, t.OldEmail, t.NewEmail, false);
  });
}

orvo::Error handleRenameMailboxOnDrop(const Context& ctx, const types::BGTask& task) {
  return WithPayload<types::RenameMailboxTask>(task, [&](const auto& t) {
    DebugOnError(settingsdb::RemoveMailboxRename(ctx, t.OldEmail));
    DebugOnError(settingsdb::SetMultiStorageResetTime(ctx, t.Domain));
    return orvo::Error();
  });
}

orvo::Error handleRenameDomain(const Context& ctx, const types::BGTask& task) {
  return WithPayload<types::RenameDomainTask>(
      task, [&](const auto& t) { return RenameDomain(ctx, t.OldDomain, t.NewDomain, false); });
}

orvo::Error handleChangeStorage(const Context& ctx, const types::BGTask& task) {
  return WithPayload<types::ChangeStorageTask>(task, [&](const auto& t) {
    return ChangeStorage(ctx, t.Domain, t.Email, t.NewAccessKey, false);
  });
}

orvo::Error handleChangeStorageOnDrop(const Context& ctx, const types::BGTask& task) {
  return WithPayload<types::ChangeStorageTask>(task, [&](const auto& t) {
    return OnStorage<mailstorage::StorageMoves>(
        t.Domain, [&](auto& p) { return p.DropChangeStorage(ctx, t.Domain, t.Email); });
  });
}

orvo::Error handleDeleteMessages(const Context& ctx, const types::BGTask& task) {
  return WithPayload<types::DeleteMessagesTask>(task, [&](const auto& t) {
    return deleteMessages(ctx, t.Email, t.Folder, t.MoveToRecovery, t.MessagesIds);
  });
}

orvo::Error handleDeleteFolder(const Context& ctx, const types::BGTask& task) {
  return WithPayload<types::DeleteFolderTask>(
      task, [&](const auto& t) { return deleteFolder(ctx, t.Email, t.Folder); });
}

}  // namespace orvo::engines::bg_tasks_queue
