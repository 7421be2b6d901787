// Folder management of the mailbox layer: examine, create, remove, rename,
// subscriptions, the LIST and LSUB rows and STATUS.
#include <algorithm>
#include <string_view>

#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/engines/mail/parsers/parser_tools/parser_tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/settingsdb/bg_tasks.h"

namespace orvo::engines::mail::mbox {

namespace trace = common::trace;
namespace journal = common::journal;
namespace mailstorage = plugins::mailstorage;

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Joins the first n elements, or all of them when n is larger, so a path can be cut at a level:
// {"A", "B", "C"} with n = 2 and "." gives "A.B". With n = 0 the result is empty.
std::string Join(const std::vector<std::string>& elems, size_t n, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < n && i < elems.size(); ++i) out += (i ? sep : "") + elems[i];
  return out;
}

// Strips every quote at both ends, not one matched pair. An argument of nothing but quotes comes
// out empty, which ListFolders relies on to tell an empty pattern.
std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Whether the whole text matches the pattern: "*" any run, "%" any run
// without a character of sep, everything else only itself.
bool WildMatch(std::string_view pat, std::string_view text, std::string_view sep) {
  // ok[j]: pat[0..i) matches text[0..j).
  std::vector<char> ok(text.size() + 1, 0), next(text.size() + 1, 0);
  // Before a pattern character is read, the pattern matches just the empty beginning of the text.
  // An empty pattern therefore matches an empty text and nothing else.
  ok[0] = 1;
  for (char p : pat) {
    // After a swap, next holds the row from two pattern characters back. The literal branch sets
    // ones but no zeros, so old ones would stay as false matches.
    std::fill(next.begin(), next.end(), 0);
    if (p == '*' || p == '%') {
      bool run = false;
      for (size_t j = 0; j <= text.size(); ++j) {
        if (ok[j]) run = true;
        // Set before the separator test, so "%" may stop right in front of a separator but cannot
        // pass it. For "W%" on "Work.Sub" positions 1 to 4 are set, the "." at 4 ends the run,
        // position 8 stays 0 and the name is refused. Both wildcards also match nothing, since
        // next[j] takes over ok[j] in the same step.
        next[j] = run;
        if (p == '%' && j < text.size() && sep.find(text[j]) != std::string_view::npos) run = false;
      }
    } else {
      // A literal uses up one character, so a match ending at j moves on to j + 1 and next[0]
      // stays 0. The comparison is exact: case matters, and "." or "?" stand for themselves.
      for (size_t j = 0; j < text.size(); ++j)
        if (ok[j] && text[j] == p) next[j + 1] = 1;
    }
    std::swap(ok, next);
  }
  return ok[text.size()];
}

// Whether some beginning of the text matches the reference.
bool PrefixMatch(std::string_view ref, std::string_view text, std::string_view sep) {
  // Starts at n = 0, so an empty reference accepts every name through its empty beginning; "Work"
  // accepts "Work2" at n = 4. The reference takes nothing off the text for the pattern:
  // filterFolders matches the pattern against the whole name.
  for (size_t n = 0; n <= text.size(); ++n)
    if (WildMatch(ref, text.substr(0, n), sep)) return true;
  return false;
}

}  // namespace

orvo::Result<types::ImapMboxInfo> MBox::ExamineFolder(const common::Context& ctx,
                                                      const std::string& name) {
  auto info = SelectFolder(ctx, name, true);
  if (!info) return trace::Failure(info);
  // Acts on Selected, so it has to come after SelectFolder has succeeded and put the folder there.
  if (auto err = Selected->SetReadOnly(ctx, true)) return trace::Failure(err);
  return info;
}

// The refusals for a bad name, the shared root and a taken name all come before the first write.
// checkName has to pass before the first path element is read.
orvo::Error MBox::AddFolder(const common::Context& ctx, const std::string& folder) {
  std::string name = NormalizeFolderName(folder);
  if (auto err = checkName(name)) return err;
  auto elems = SplitPath(name, pathSep);
  std::string root = sharedRoot(ctx);
  if (!root.empty() && elems[0] == root) return trace::Trace(ErrImapMailboxSharedFolderRoot);
  auto all = Inbox->ListFolders(ctx);
  if (!all) return trace::Trace(all.error());
  if (name == "INBOX" || Contains(*all, name)) return trace::Trace(ErrImapMailboxNameExists);
  // Creates the path from the top: "A.B.C" asks the storage for "A", "A.B" and "A.B.C" in turn.
  // Ancestors that exist already are asked for too, so this depends on the storage taking an
  // existing name without an error; the check above refuses a duplicate of the full name alone.
  for (size_t i = 1; i <= elems.size(); ++i)
    if (auto err = Inbox->AddFolder(ctx, Join(elems, i, pathSep))) return trace::Trace(err);
  return {};
}

// The order of the checks decides which error a client sees: bad name, system folder, shared root,
// missing, has subfolder, not empty. The selection is dropped after the last of them, so a refusal
// by any of these leaves it as it was.
orvo::Error MBox::RemoveFolder(const common::Context& ctx, const std::string& folder) {
  std::string name = NormalizeFolderName(folder);
  if (auto err = checkName(name)) return err;
  auto system = Inbox->GetSystemFolders(ctx);
  if (!system) return trace::Trace(system.error());
  if (name == "INBOX" || Contains(*system, name)) return trace::Trace(ErrImapMailboxSystemFolder);
  std::string root = sharedRoot(ctx);
  if (!root.empty() && SplitPath(name, pathSep)[0] == root)
    return trace::Trace(ErrImapMailboxSharedFolderRoot);
  auto all = Inbox->ListFolders(ctx);
  if (!all) return trace::Trace(all.error());
  if (!Contains(*all, name)) return trace::Trace(ErrImapMailboxNameDoesNotExists);
  // Besides real children, a folder that holds the name as a middle element blocks the removal:
  // with "A.B.C" present, ".B." is found and "B" is refused. The separators in both tests keep
  // "AB.C" from counting for "B".
  for (const auto& f : *all)
    if (f.starts_with(name + pathSep) || f.find(pathSep + name + pathSep) != std::string::npos)
      return trace::Trace(ErrImapMailboxHasSubfolder);

  auto opened = Inbox->GetFolder(ctx, name);
  if (!opened) return trace::Trace(opened.error());
  auto count = (*opened)->GetCurrentMsgCount(ctx);
  // Closes before the count is looked at, so the handle opened for counting is closed even when
  // counting failed. The count's error is reported ahead of the close's.
  auto closed = (*opened)->Close(ctx);
  if (!count) return trace::Trace(count.error());
  if (closed) return trace::Trace(closed);
  if (*count > 0) return trace::Trace(ErrImapMailboxNotEmpty);

  // Selected must not go on pointing at a folder that is about to go. Inbox would be let go
  // without a close, because the removal below is called through it.
  if (Selected && Selected->GetName() == name) {
    if (Selected != Inbox)
      if (auto err = Selected->Close(ctx)) return trace::Trace(err);
    Selected.reset();
  }
  auto err = Inbox->RemoveFolder(ctx, name, plugins::settingsdb::BgTasksQueueEnabled(ctx));
  // The storage refuses with its own error of the same text.
  if (err && trace::UnTrace(err).Text() == ErrImapMailboxBeingDeleted.Text())
    return trace::Errorf("{}: {}", trace::W(ErrImapMailboxBeingDeleted), err.Text());
  return trace::Trace(err);
}

// Works on one listing taken before any change: first the descendants get their new paths, then
// the ancestors of the new name are made, then the folder itself is renamed. A selected folder is
// closed before its own rename and opened again under the new name, so the selection carries over.
orvo::Error MBox::RenameFolder(const common::Context& ctx, const std::string& oldFolder,
                               const std::string& newFolder) {
  std::string oldName = NormalizeFolderName(oldFolder);
  std::string newName = NormalizeFolderName(newFolder);
  if (auto err = checkName(oldName)) return err;
  if (auto err = checkName(newName)) return err;
  auto oldElems = SplitPath(oldName, pathSep);
  auto newElems = SplitPath(newName, pathSep);
  std::string root = sharedRoot(ctx);
  // One name under the shared root is enough to refuse, so a folder can be moved neither into it
  // nor out of it.
  if (!root.empty() && (oldElems[0] == root || newElems[0] == root))
    return trace::Trace(ErrImapMailboxSharedFolderRoot);
  auto system = Inbox->GetSystemFolders(ctx);
  if (!system) return trace::Trace(system.error());
  if (oldName == "INBOX" || Contains(*system, oldName))
    return trace::Trace(ErrImapMailboxSystemFolder);
  auto all = Inbox->ListFolders(ctx);
  if (!all) return trace::Trace(all.error());
  if (!Contains(*all, oldName)) return trace::Trace(ErrImapMailboxNameDoesNotExists);
  if (newName == "INBOX" || Contains(*all, newName) || newName == oldName)
    return trace::Trace(ErrImapMailboxNameExists);

  // Closes the selected folder when it is the named one; whether it was.
  auto closeIfSelected = [&](const std::string& n, bool& was) -> orvo::Error {
    // Inbox is left out because the renames themselves are called through it and need it open.
    was = Selected && Selected != Inbox && Selected->GetName() == n;
    if (!was) return {};
    auto err = Selected->Close(ctx);
    // Emptied before the error is returned, so Selected does not keep a folder whose close failed.
    Selected.reset();
    return trace::Trace(err);
  };
  auto reopen = [&](const std::string& n) -> orvo::Error {
    auto f = Inbox->GetFolder(ctx, n);
    if (!f) return trace::Trace(f.error());
    Selected = *f;
    return {};
  };

  for (const auto& child : *all) {
    // The separator belongs to the prefix, so "A2" is no child of "A". Names are full paths, so
    // deeper ones such as "A.B.C" pass too, and this one loop moves the whole subtree.
    if (!child.starts_with(oldName + pathSep)) continue;
    auto childElems = SplitPath(child, pathSep);
    std::vector<std::string> moved = newElems;
    // Drops as many leading elements as the old name has and puts the new name in their place.
    // Renaming "A" to "X.Y" splits the child "A.B" into {A, B}, drops one and gives {X, Y, B},
    // joined to "X.Y.B".
    moved.insert(moved.end(), childElems.begin() + static_cast<long>(oldElems.size()),
                 childElems.end());
    std::string target = Join(moved, moved.size(), pathSep);
    bool was = false;
    if (auto err = closeIfSelected(child, was)) return err;
    if (auto err = Inbox->RenameFolder(ctx, child, target)) return trace::Trace(err);
    if (was)
      if (auto err = reopen(target)) return err;
  }
  bool was = false;
  if (auto err = closeIfSelected(oldName, was)) return err;
  // Stops short of the last element: for "X.Y" it makes "X" and leaves "X.Y" to the rename, which
  // would otherwise meet a taken name.
  for (size_t i = 1; i < newElems.size(); ++i)
    if (auto err = Inbox->AddFolder(ctx, Join(newElems, i, pathSep))) return trace::Trace(err);
  if (auto err = Inbox->RenameFolder(ctx, oldName, newName)) return trace::Trace(err);
  if (was) return reopen(newName);
  return {};
}

orvo::Error MBox::SubscribeFolder(const common::Context& ctx, const std::string& folder) {
  std::string name = NormalizeFolderName(folder);
  if (auto err = checkName(name)) return err;
  // Comes before the subscription list is read, so an absent folder is reported as such.
  // Subscribing twice is an error too, not a silent success.
  if (auto err = exists(ctx, name)) return err;
  auto subscribed = subscription->Subscribed(ctx);
  if (!subscribed) return trace::Trace(subscribed.error());
  if (Contains(*subscribed, name)) return trace::Trace(ErrImapMailboxAlreadySubscribed);
  return trace::Trace(subscription->Subscribe(ctx, name));
}

orvo::Error MBox::UnsubscribeFolder(const common::Context& ctx, const std::string& folder) {
  std::string name = NormalizeFolderName(folder);
  if (auto err = checkName(name)) return err;
  auto system = Inbox->GetSystemFolders(ctx);
  if (!system) return trace::Trace(system.error());
  // INBOX and the system folders are refused before their subscription is looked up, whatever its
  // state.
  if (name == "INBOX" || Contains(*system, name)) return trace::Trace(ErrImapMailboxSystemFolder);
  if (auto err = exists(ctx, name)) return err;
  auto subscribed = subscription->Subscribed(ctx);
  if (!subscribed) return trace::Trace(subscribed.error());
  if (!Contains(*subscribed, name)) return trace::Trace(ErrImapMailboxNotSubscribed);
  return trace::Trace(subscription->Unsubscribe(ctx, name));
}

orvo::Result<std::vector<std::string>> MBox::filterFolders(const common::Context& ctx,
                                                           const std::string& base,
                                                           const std::string& filter) {
  auto visible = Inbox->ListVisibleFolders(ctx);
  if (!visible) return trace::Failure(visible);
  // INBOX is put in by hand because the storage's list comes without it. The other names keep the
  // storage's order, and so do the LIST and LSUB rows.
  std::vector<std::string> candidates = {"INBOX"};
  candidates.insert(candidates.end(), visible->begin(), visible->end());
  // Both may arrive still in quotes, which are no part of a name or pattern.
  std::string ref = TrimQuotes(base), pat = TrimQuotes(filter);
  std::vector<std::string> kept;
  for (auto& c : candidates)
    if (PrefixMatch(ref, c, pathSep) && WildMatch(pat, c, pathSep)) kept.push_back(std::move(c));
  return kept;
}

orvo::Result<std::map<std::string, std::string>> MBox::kindMap(const common::Context& ctx) {
  auto defaults = Inbox->GetIMAPDefaultFolders(ctx);
  if (!defaults) return trace::Failure(defaults);
  std::map<std::string, std::string> kinds;
  // Keyed by the encoded name, the form in which the folder lists hold it. If two kinds name one
  // folder, the later one in this loop wins.
  for (const auto& [kind, folder] : *defaults) kinds[common::helpers::ToImap4Utf7(folder)] = kind;
  return kinds;
}

orvo::Result<std::vector<ListRow>> MBox::ListFolders(const common::Context& ctx,
                                                     const std::string& base,
                                                     const std::string& filter) {
  auto names = filterFolders(ctx, base, filter);
  if (!names) return trace::Failure(names);
  auto kinds = kindMap(ctx);
  if (!kinds) return trace::Failure(kinds);
  // Children are looked for among all visible folders, not among the matched names: with the
  // filter "W%", "Work" is \HasChildren through "Work.Sub" though that name gets no row.
  auto visible = Inbox->ListVisibleFolders(ctx);
  if (!visible) return trace::Failure(visible);
  std::string delim = "\"" + pathSep + "\"";
  std::vector<ListRow> rows;
  for (const auto& n : *names) {
    bool children = std::any_of(visible->begin(), visible->end(),
                                [&](const std::string& f) { return f.starts_with(n + pathSep); });
    ListRow row{{children ? "\\HasChildren" : "\\HasNoChildren"},
                {delim},
                {parsers::parser_tools::QuoteMboxNameIfNeeded(n)}};
    if (auto k = kinds->find(n); k != kinds->end()) row.Attrs.push_back("\\" + k->second);
    rows.push_back(std::move(row));
  }
  // An empty pattern asks for the separator and the root of the reference;
  // a pattern that matches nothing gets no row at all (a client would take
  // a row with an empty name for a folder of that name).
  if (TrimQuotes(filter).empty()) rows.push_back(ListRow{{"\\Noselect"}, {delim}, {"\"\""}});
  return rows;
}

// Rows are drawn from the names filterFolders kept, so a subscribed folder that is not visible
// gets none.
orvo::Result<std::vector<ListRow>> MBox::ListSubscribedFolders(const common::Context& ctx,
                                                               const std::string& base,
                                                               const std::string& filter) {
  auto names = filterFolders(ctx, base, filter);
  if (!names) return trace::Failure(names);
  auto kinds = kindMap(ctx);
  if (!kinds) return trace::Failure(kinds);
  auto subscribed = subscription->Subscribed(ctx);
  if (!subscribed) return trace::Failure(subscribed);
  std::string delim = "\"" + pathSep + "\"";
  // With "%" a subscribed folder below the level the pattern stops at is
  // shown by its unsubscribed ancestor on that level, as not selectable.
  bool percent = TrimQuotes(filter).find('%') != std::string::npos;
  std::vector<ListRow> rows;
  for (const auto& n : *names) {
    if (!Contains(*subscribed, n)) {
      // With "W%" and "Work.Sub" subscribed, "Work" matches but is not subscribed itself;
      // "Work.Sub" starts with "Work.", so "Work" is shown as \Noselect. With "*" that is not
      // needed, as the pattern reaches "Work.Sub" directly.
      bool parent =
          percent && std::any_of(subscribed->begin(), subscribed->end(),
                                 [&](const std::string& s) { return s.starts_with(n + pathSep); });
      if (parent)
        rows.push_back(
            ListRow{{"\\Noselect"}, {delim}, {parsers::parser_tools::QuoteMboxNameIfNeeded(n)}});
      continue;
    }
    // Starts without attributes: unlike ListFolders, nothing is said here about children.
    ListRow row{{}, {delim}, {parsers::parser_tools::QuoteMboxNameIfNeeded(n)}};
    if (auto k = kinds->find(n); k != kinds->end()) row.Attrs.push_back("\\" + k->second);
    rows.push_back(std::move(row));
  }
  return rows;
}

// INBOX is not added here, in contrast to filterFolders.
orvo::Result<std::vector<std::string>> MBox::ListMboxFolders(const common::Context& ctx) {
  auto visible = Inbox->ListVisibleFolders(ctx);
  if (!visible) return trace::Failure(visible);
  return visible;
}

orvo::Result<types::ImapMboxInfo> MBox::FolderStatus(const common::Context& ctx,
                                                     const std::string& folder,
                                                     const std::vector<std::string>& statEl) {
  auto checked = checkTarget(ctx, folder);
  if (!checked) return Fail(checked.error());
  // Refers into checked, which therefore has to live until the end of the method.
  const std::string& name = *checked;
  auto opened = openExisting(ctx, name);
  if (!opened) return Fail(opened.error());
  const std::shared_ptr<types::ImapFolder>& f = *opened;
  // Declared after opened and so destroyed before it, while the folder it was given is still held.
  TargetCloser closer{*this, ctx, f};

  types::ImapMboxInfo info;
  // On an error the target field keeps its old value.
  auto read = [](auto r, std::uint64_t& into) -> orvo::Error {
    if (!r) return trace::Trace(r.error());
    into = static_cast<std::uint64_t>(*r);
    return {};
  };
  // An item with none of these names is skipped without an error, and fields not asked for keep
  // their initial values. The caller has to go by its own list of items, not by what info holds.
  for (const auto& el : statEl) {
    orvo::Error err;
    if (el == "MESSAGES") {
      err = read(f->GetCurrentMsgCount(ctx), info.Exists);
    } else if (el == "RECENT") {
      err = read(f->CheckRecent(ctx, true), info.Recent);
    } else if (el == "UIDNEXT") {
      err = read(f->GetUidNext(ctx), info.Uidnext);
    } else if (el == "UIDVALIDITY") {
      err = read(f->GetUidValidity(ctx), info.Uidvalidity);
    } else if (el == "UNSEEN") {
      // The number of unseen messages. Selecting a folder puts the sequence number of the first
      // unseen one into the same field, so the two results must not be mixed.
      err = read(f->GetUnseenCount(ctx), info.Unseen);
    } else if (el == "DELETED") {
      // This count is asked of the storage plugin by the folder's name, not of the opened folder.
      auto p = mailstorage::GetPlugin<mailstorage::Folders>(Dom);
      if (!p) return trace::Failure(p);
      err = read((*p)->GetDeletedMsgCount(ctx, Dom, Lp, f->GetName()), info.Deleted);
    } else if (el == "SIZE") {
      err = read(f->GetUsage(ctx), info.Size);
    }
    // One failed item fails the whole STATUS; the values read before it are dropped.
    if (err) return Fail(err);
  }
  return info;
}

}  // namespace orvo::engines::mail::mbox
