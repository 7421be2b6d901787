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
  viewFlagCount = start->flagCount;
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
  // Flag ids are drawn in the order the transactions that make the flags
  // run, not in the order they commit: a new name shows in the count.
  if (changes->flagCount != viewFlagCount) {
    auto flags = ExistingFlags(ctx);
    if (!flags) return trace::Failure(flags);
    out.Flags = std::move(*flags);
    viewFlagCount = changes->flagCount;
  }
  if (expunges) {
    out.Expunged = view->Remove(changes->gone);
    viewModseq = changes->modseq;
  }
  std::uint64_t told = view->Size();
  if (expunges && told + changes->added.size() != changes->msgCount) {
    // The folder holds another number of messages than the numbering
    // knows: a departure it was not told of (a change counted out of the
    // order of the commits). The UIDs themselves tell which are gone. Only
    // messages the client has been told of get EXPUNGE lines; of the new
    // ones, those still there join the numbering.
    auto start = sql::StartView(ctx, *pools, domain, prefix, name);
    if (!start) return trace::Failure(start);
    set::View now(std::move(start->runs));
    std::vector<std::uint64_t> gone;
    for (std::uint64_t s = 1; s <= told; ++s) {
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
    std::uint64_t last = view->MaxUid();
    std::vector<std::uint64_t> later;
    for (std::uint64_t s = now.Seq(last) + 1; s <= now.Size(); ++s) later.push_back(now.Uid(s));
    for (auto& m : changes->added)
      if (now.Seq(m.uid) != 0) view->NoteOwn(m.uid, std::move(m.names));
    view->Append(later);
  } else {
    // A new message comes with its flags: their changes until now are no
    // news to the client.
    std::vector<std::uint64_t> added;
    for (auto& m : changes->added) {
      added.push_back(m.uid);
      view->NoteOwn(m.uid, std::move(m.names));
    }
    view->Append(added);
  }
  out.Exists = view->Size();
  out.Grew = view->Size() > told;
  if (expunges) {
    for (auto& f : changes->flags) {
      std::uint64_t seq = view->Seq(f.uid);
      if (seq == 0 || view->Own(f.uid, f.names)) continue;
      out.Fetches.emplace_back(seq, std::move(f.names));
    }
    view->ForgetOwn();
  }
  return out;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
