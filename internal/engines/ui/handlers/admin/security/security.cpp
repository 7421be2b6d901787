/*
 * Answers the admin requests that show, fill and empty the SMTP white and black lists and the list
 * of login bans. A handler first makes sure a settings database is present, then reads its query
 * parameters, calls the list code in smtpacl, auth or the ban list, and turns the error or the
 * result into the response through tools. Two compile-time flags, Sender and White, make one
 * template body serve four lists, while the bans have plain functions of their own.
 */
#include "internal/engines/ui/handlers/admin/security/security.h"

#include <boost/json.hpp>

#include "internal/common/trace/trace.h"
#include "internal/common/util/cidr.h"
#include "internal/common/util/text.h"
#include "internal/engines/auth/auth.h"
#include "internal/engines/mail/smtp/smtpacl/smtpacl.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::engines::ui::handlers::admin::security {

namespace trace = common::trace;
namespace util = common::util;
namespace acl = mail::smtp::smtpacl;

const orvo::Error ErrWrongIPFormat = orvo::NewError("Wrong IP format");
const orvo::Error ErrNoSettingsDB = orvo::NewError("no settings database is configured");

namespace {

constexpr std::string_view kind(bool white) { return white ? acl::kWhite : acl::kBlack; }

// page and size of the SMTP lists: unsigned; a negative value counts as 0.
std::int64_t unsignedQuery(Ctx& c, std::string_view name) {
  std::int64_t v = tools::IntQuery(c, name);
  return v < 0 ? 0 : v;
}

// The total travels beside the items because they may be just one page of the list. No items give
// an empty JSON array, not null.
orvo::Error serveItems(Ctx& c, const std::vector<std::string>& items, std::int64_t total) {
  boost::json::array out;
  for (const auto& i : items) out.push_back(boost::json::string(i));
  return tools::ServeData(c, boost::json::value(std::move(out)), total);
}

// Only tests the pointer. LiftBans, which calls through it, loads its own copy so that the test
// and the use see the same database.
bool haveSettingsDB() { return plugins::settingsdb::Settings.load() != nullptr; }

}  // namespace

orvo::Result<std::string> ListedIP(std::string_view text) {
  std::string ip(util::TrimSpace(text));
  bool ok = ip.find('/') == std::string::npos ? !!util::ParseAddr(ip) : !!util::ParsePrefix(ip);
  if (!ok) return orvo::Fail(trace::Trace(ErrWrongIPFormat));
  return ip;
}

template <bool Sender, bool White>
orvo::Error ListEntries(Ctx& c) {
  if (!haveSettingsDB()) return tools::ServeError(c, trace::Trace(ErrNoSettingsDB));
  std::string search = c.QueryParam("search");
  auto page = unsignedQuery(c, "page"), size = unsignedQuery(c, "size");
  auto listed = Sender ? acl::listedSenders(c.Context(), kind(White), search, page, size)
                       : acl::listedIPs(c.Context(), kind(White), search, page, size);
  if (!listed) return tools::ServeError(c, listed.error());
  return serveItems(c, listed->Items, listed->Total);
}

template <bool Sender, bool White>
orvo::Error RemoveEntries(Ctx& c) {
  if (!haveSettingsDB()) return tools::ServeError(c, trace::Trace(ErrNoSettingsDB));
  std::string entry = c.QueryParam(Sender ? "email" : "ip");
  std::string search = c.QueryParam("search");
  // Neither an entry nor a search: the search for nothing, the whole list.
  auto err = Sender
                 ? acl::unListSender(c.Context(), util::ToLower(entry), kind(White), search, 0, 0)
                 : acl::unListIP(c.Context(), entry, kind(White), search, 0, 0);
  if (err) return tools::ServeError(c, err);
  return tools::ServeData(c);
}

template <bool Sender, bool White>
orvo::Error AddEntry(Ctx& c) {
  if (!haveSettingsDB()) return tools::ServeError(c, trace::Trace(ErrNoSettingsDB));
  orvo::Error err;
  if constexpr (Sender) {
    std::string email = c.QueryParam("email");
    // An empty sender is answered as success with nothing added, while an empty ip fails in
    // ListedIP with ErrWrongIPFormat.
    if (email.empty()) return tools::ServeData(c);
    email = util::ToLower(email);
    err =
        White ? acl::WhitelistSender(c.Context(), email) : acl::BlacklistSender(c.Context(), email);
  } else {
    auto ip = ListedIP(c.QueryParam("ip"));
    if (!ip) return tools::ServeError(c, ip.error());
    err = White ? acl::WhitelistIP(c.Context(), *ip) : acl::BlacklistIP(c.Context(), *ip);
  }
  if (err) return tools::ServeError(c, err);
  return tools::ServeData(c);
}

// The template bodies are visible only in this source, so each combination that a route uses must
// be instantiated here; a missing one shows up as a link error.
template orvo::Error ListEntries<true, true>(Ctx&);
template orvo::Error ListEntries<true, false>(Ctx&);
template orvo::Error ListEntries<false, true>(Ctx&);
template orvo::Error ListEntries<false, false>(Ctx&);
template orvo::Error RemoveEntries<true, true>(Ctx&);
template orvo::Error RemoveEntries<true, false>(Ctx&);
template orvo::Error RemoveEntries<false, true>(Ctx&);
template orvo::Error RemoveEntries<false, false>(Ctx&);
template orvo::Error AddEntry<true, true>(Ctx&);
template orvo::Error AddEntry<true, false>(Ctx&);
template orvo::Error AddEntry<false, true>(Ctx&);
template orvo::Error AddEntry<false, false>(Ctx&);

orvo::Error BannedIPs(Ctx& c) {
  if (!haveSettingsDB()) return tools::ServeError(c, trace::Trace(ErrNoSettingsDB));
  // Page and size go on as IntQuery gives them, without the clamp to 0 that the SMTP lists apply.
  auto page = engines::auth::GetBannedIPs(c.Context(), c.QueryParam("search"),
                                          tools::IntQuery(c, "page"), tools::IntQuery(c, "size"));
  if (!page) return tools::ServeError(c, page.error());
  return serveItems(c, page->Items, page->Total);
}

orvo::Error LiftBans(Ctx& c) {
  auto db = plugins::settingsdb::Settings.load();
  if (!db) return tools::ServeError(c, trace::Trace(ErrNoSettingsDB));
  auto bans = db->GetBanList(c.Context());
  // A database that cannot hand out its ban list is answered like a missing one.
  if (!bans) return tools::ServeError(c, trace::Trace(ErrNoSettingsDB));
  std::string ip = c.QueryParam("ip");
  // A given ip wins and the search is then ignored; without an ip, the bans are lifted by the
  // search text.
  auto err = !ip.empty() ? bans->UnBan(c.Context(), ip)
                         : bans->UnBanContains(c.Context(), c.QueryParam("search"), 0, 0);
  if (err) return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace orvo::engines::ui::handlers::admin::security
