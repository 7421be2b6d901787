/*
 * Keeps the SMTP access lists, one white and one black list each for client addresses and senders,
 * as named lists of the settings database, and answers whether an address or sender is on one. A
 * public call turns the kind into a list name, lowers the case of a sender, and goes through Put,
 * Del, Items or Move, which fetch the database plugin anew at each call. Nothing is cached here,
 * so a check reads the whole list each time. Changes and listings hand errors to the caller, while
 * the two isListed checks log them and answer false.
 */
#include "internal/engines/mail/smtp/smtpacl/smtpacl.h"

#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/auth/auth.h"
#include "internal/plugins/settingsdb/list_move.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::engines::mail::smtp::smtpacl {

namespace trace = common::trace;
namespace journal = common::journal;
namespace sdb = plugins::settingsdb;

namespace {

const orvo::Error ErrNoSettingsDB = orvo::NewError("settings database is not open");
const orvo::Error ErrNoListMove =
    orvo::NewError("the settings database cannot move entries between lists");

// Loads the shared plugin pointer once and returns that copy, which keeps the plugin alive for the
// caller's operation even if the global pointer is cleared meanwhile. A null pointer becomes
// ErrNoSettingsDB, so callers may dereference a successful result.
orvo::Result<sdb::PluginPtr> DB() {
  auto p = sdb::Settings.load();
  if (!p) return trace::Failure(ErrNoSettingsDB);
  return p;
}

orvo::Error Put(const Context& ctx, const std::string& list, const std::string& item) {
  if (item.empty()) return {};
  auto db = DB();
  if (!db) return trace::Trace(db.error());
  return trace::Trace((*db)->PutItemToList(ctx, list, item));
}

orvo::Error Del(const Context& ctx, const std::string& list,
                const std::vector<std::string>& items) {
  // With nothing to remove the call succeeds before the database is asked for, so it does so even
  // when none is open.
  if (items.empty()) return {};
  auto db = DB();
  if (!db) return trace::Trace(db.error());
  return trace::Trace((*db)->DeleteItemFromList(ctx, list, items));
}

orvo::Result<Listed> Items(const Context& ctx, const std::string& list, const std::string& search,
                           int64_t page, int64_t size) {
  auto db = DB();
  if (!db) return trace::Failure(db);
  std::optional<uint64_t> p, s;
  // Paging needs both numbers above 0; otherwise both stay unset and the whole match is asked for.
  // Page 2 with size 10 goes on as 2 and 10, while page 2 with size 0 asks for everything.
  if (page > 0 && size > 0) {
    p = static_cast<uint64_t>(page);
    s = static_cast<uint64_t>(size);
  }
  auto got = (*db)->GetListItems(ctx, list, search, p, s);
  if (!got) return trace::Failure(got);
  return Listed{std::move(got->Items), got->Total};
}

// Takes the entry off the opposite list and puts it on the named one, in
// one transaction of the settings database: a failure leaves both lists as
// they were.
orvo::Error Move(const Context& ctx, const std::string& entry, const std::string& from,
                 const std::string& to) {
  if (entry.empty()) return {};
  auto db = DB();
  if (!db) return trace::Trace(db.error());
  // Moving is an extra interface that a plugin may lack. The cast then gives null and the call
  // fails with both lists untouched; there is no fallback to Del and Put, which would be two
  // separate changes.
  auto mover = std::dynamic_pointer_cast<sdb::ListMove>(*db);
  if (!mover) return trace::Trace(ErrNoListMove);
  return trace::Trace(mover->MoveItemToList(ctx, from, to, entry));
}

}  // namespace

// Only exactly "white" selects the white list; any other kind, "White" included, names the black
// one. The results are "smtp_whitelist|ip" and "smtp_blacklist|ip", the keys under which the
// entries are stored, so a changed format would lose sight of existing lists.
std::string ipListName(std::string_view kind) {
  return fmt::format("smtp_{}list|ip", kind == kWhite ? "white" : "black");
}

std::string senderListName(std::string_view kind) {
  return fmt::format("smtp_{}list|sender", kind == kWhite ? "white" : "black");
}

orvo::Error WhitelistIP(const Context& ctx, const std::string& ip) {
  return trace::Trace(Move(ctx, ip, ipListName(kBlack), ipListName(kWhite)));
}

orvo::Error BlacklistIP(const Context& ctx, const std::string& ip) {
  return trace::Trace(Move(ctx, ip, ipListName(kWhite), ipListName(kBlack)));
}

// Lower case is applied before the move so that the entry equals its stored form on both lists.
orvo::Error WhitelistSender(const Context& ctx, const std::string& sender) {
  return trace::Trace(
      Move(ctx, common::util::ToLower(sender), senderListName(kBlack), senderListName(kWhite)));
}

orvo::Error BlacklistSender(const Context& ctx, const std::string& sender) {
  return trace::Trace(
      Move(ctx, common::util::ToLower(sender), senderListName(kWhite), senderListName(kBlack)));
}

orvo::Error listIP(const Context& ctx, const std::string& ip, std::string_view kind) {
  return trace::Trace(Put(ctx, ipListName(kind), ip));
}

orvo::Error listSender(const Context& ctx, const std::string& sender, std::string_view kind) {
  return trace::Trace(Put(ctx, senderListName(kind), common::util::ToLower(sender)));
}

// A given address goes straight to Del, and search, page and size are then ignored. Without one,
// the entries of the listing are deleted, so an empty search with page 0 clears the whole list.
orvo::Error unListIP(const Context& ctx, const std::string& ip, std::string_view kind,
                     const std::string& search, int64_t page, int64_t size) {
  if (!ip.empty()) return trace::Trace(Del(ctx, ipListName(kind), {ip}));
  auto listed = listedIPs(ctx, kind, search, page, size);
  if (!listed) return trace::Trace(listed.error());
  return trace::Trace(Del(ctx, ipListName(kind), listed->Items));
}

orvo::Error unListSender(const Context& ctx, const std::string& sender, std::string_view kind,
                         const std::string& search, int64_t page, int64_t size) {
  if (!sender.empty())
    return trace::Trace(Del(ctx, senderListName(kind), {common::util::ToLower(sender)}));
  auto listed = listedSenders(ctx, kind, search, page, size);
  if (!listed) return trace::Trace(listed.error());
  return trace::Trace(Del(ctx, senderListName(kind), listed->Items));
}

orvo::Result<Listed> listedIPs(const Context& ctx, std::string_view kind, const std::string& search,
                               int64_t page, int64_t size) {
  auto r = Items(ctx, ipListName(kind), search, page, size);
  if (!r) return trace::Failure(r);
  return r;
}

orvo::Result<Listed> listedSenders(const Context& ctx, std::string_view kind,
                                   const std::string& search, int64_t page, int64_t size) {
  auto r = Items(ctx, senderListName(kind), search, page, size);
  if (!r) return trace::Failure(r);
  return r;
}

bool isListedIP(const Context& ctx, const std::string& ip, std::string_view kind) {
  // The callback supplies the entries, and its failure comes back through the same result as any
  // other failure of the check.
  auto in = auth::IPinCIDRlist(
      [&]() -> orvo::Result<std::vector<std::string>> {
        auto all = Items(ctx, ipListName(kind), "", 0, 0);
        if (!all) return trace::Failure(all);
        return std::move(all->Items);
      },
      ip);
  if (!in) {
    journal::Debug(trace::Trace(in.error()));
    return false;
  }
  return *in;
}

bool senderMatchPattern(const std::string& sender, const std::vector<std::string>& patterns) {
  const std::string s = common::util::ToLower(sender);
  for (const auto& entry : patterns) {
    std::string_view p = entry;
    // Both flags are read before the stars are stripped. For "*" the one star sets both, the
    // remaining text is empty, and an empty text is found in every sender. An empty pattern sets
    // neither and so equals only an empty sender. A star inside the text, as in "a*b", is compared
    // literally.
    const bool head = !p.empty() && p.front() == '*';
    const bool tail = !p.empty() && p.back() == '*';
    while (!p.empty() && p.front() == '*') p.remove_prefix(1);
    while (!p.empty() && p.back() == '*') p.remove_suffix(1);
    std::string pat = common::util::ToLower(p);
    bool match = false;
    if (head && tail)
      match = s.find(pat) != std::string::npos;
    else if (head)
      match = s.ends_with(pat);
    else if (tail)
      match = s.starts_with(pat);
    else
      match = s == pat;
    if (match) return true;
  }
  return false;
}

bool isListedSender(const Context& ctx, const std::string& sender, std::string_view kind) {
  auto all = Items(ctx, senderListName(kind), "", 0, 0);
  if (!all) {
    journal::Debug(trace::Trace(all.error()));
    return false;
  }
  return senderMatchPattern(sender, all->Items);
}

}  // namespace orvo::engines::mail::smtp::smtpacl
