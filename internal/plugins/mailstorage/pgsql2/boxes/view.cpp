// The numbering an IMAP session has of the folder it selected.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/view.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {

namespace trace = common::trace;

orvo::Result<std::uint64_t> Folder::OpenView(const Context& ctx) {
  if (auto err = guard(ctx)) return Fail(err);
  auto start = sql::StartView(ctx, *pools, domain, prefix, name);
  if (!start) return trace::Failure(start);
  view = std::make_shared<set::View>(std::move(start->runs));
  viewModseq = start->modseq;
  viewFlagMax = start->flagMax;
  return view->Size();
}

orvo::Result<types::ImapViewUpdate> Folder::SyncView(const Context& ctx, bool expunges) {
  if (!view) return types::ImapFolder::SyncView(ctx, expunges);
  // The mailbox check rides along with the read (which changes nothing)
  // where the registry lies beside the mailbox's tables.
  const bool beside = sql::RegistryBesideMailbox(ctx, *pools, domain, prefix);
  if (!beside)
    if (auto err = guard(ctx)) return Fail(err);
  auto changes = sql::ReadViewChanges(ctx, *pools, domain, prefix, name, viewModseq, view->MaxUid(),
                                      expunges, beside ? email : std::string());
  if (!changes) return trace::Failure(changes);
  if (!changes->registered) return trace::Failure(ErrInvalidMailbox);
  types::ImapViewUpdate out;
  if (changes->flagMax > viewFlagMax) {
    auto flags = ExistingFlags(ctx);
    if (!flags) return trace::Failure(flags);
    out.Flags = std::move(*flags);
    viewFlagMax = changes->flagMax;
  }
  if (expunges) {
    out.Expunged = view->Remove(changes->gone);
    viewModseq = changes->modseq;
  }
  std::uint64_t told = view->Size();
  // A new message comes with its flags: their changes until now are no
  // news to the client.
  std::vector<std::uint64_t> added;
  for (auto& m : changes->added) {
    added.push_back(m.uid);
    view->NoteOwn(m.uid, std::move(m.names));
  }
  view->Append(added);
  if (expunges && view->Size() != changes->msgCount) {
    // The folder holds another number of messages than the numbering
    // knows: a departure it was not told of (a change counted out of the
    // order of the commits). The UIDs themselves tell which are gone.
    auto start = sql::StartView(ctx, *pools, domain, prefix, name);
    if (!start) return trace::Failure(start);
    set::View now(std::move(start->runs));
    std::vector<std::uint64_t> gone;
    for (std::uint64_t s = 1; s <= view->Size(); ++s) {
      std::uint64_t u = view->Uid(s);
      if (now.Seq(u) == 0) gone.push_back(u);
    }
    common::journal::Debug(
        fmt::format("IMAP view of {}: {} messages gone untold", name, gone.size()));
    // Numbered after the lines before them, which renumbered the client's
    // messages already.
    auto lines = view->Remove(gone);
    out.Expunged.insert(out.Expunged.end(), lines.begin(), lines.end());
    told -= lines.size();
    std::vector<std::uint64_t> later;
    for (std::uint64_t s = 1; s <= now.Size(); ++s)
      if (now.Uid(s) > view->MaxUid()) later.push_back(now.Uid(s));
    view->Append(later);
  }
  out.Exists = view->Size();
  out.Grew = view->Size() > told;
  if (expunges) {
    for (auto& f : changes->flags) {
      std::uint64_t seq = view->Seq(f.uid);
      if (seq == 0 || view->Own(f.uid, f.names)) continue;
      out.Fetches.emplace_back(seq, fmt::format("FLAGS ({})", fmt::join(f.names, " ")));
    }
    view->ForgetOwn();
  }
  return out;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
