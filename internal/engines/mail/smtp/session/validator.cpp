// The checks of envelope senders and recipients: who may send mail to whom
// through this server. A logged-in user and a fully allowed host may relay;
// everybody else may only send to the local domains.
#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/rawmessage/address.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/idna.h"
#include "internal/common/util/mailnet/mailutil.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/common/util/mailnet/dnsbl.h"
#include "internal/engines/mail/smtp/checker/checker.h"
#include "internal/engines/mail/smtp/session/session.h"
#include "internal/migration/migration.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/settings_v2/mailutil.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::smtp::session {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
using settings_v2::S;

// Success is a sentinel of its own rather than an empty Error, so the result of a check has to be
// compared with trace::Is; testing it as an ordinary error would not tell acceptance from refusal.
const orvo::Error ErrValidateOK = orvo::NewError("validate ok");
const orvo::Error ErrValidateEmptyRcpt = orvo::NewError("validate fail. empty rcpt");
const orvo::Error ErrValidateEmailInvalid = orvo::NewError("validate fail. email invalid");
const orvo::Error ErrValidateNotOpenRelay = orvo::NewError("validate fail. not open relay");
const orvo::Error ErrValidateRcptUnknown = orvo::NewError("validate fail. rcpt unknown");
const orvo::Error ErrValidateEmptyEmail = orvo::NewError("validate fail. empty email");
const orvo::Error ErrValidateEmailNotOwnedByUser =
    orvo::NewError("validate fail. email not owned by user");
const orvo::Error ErrValidateAuthRequired = orvo::NewError("validate fail. auth required");
const orvo::Error ErrValidateBlacklisted = orvo::NewError("validate fail. blacklisted");
const orvo::Error ErrValidateSpfFailed = orvo::NewError("validate fail. spf failed");
const orvo::Error ErrValidateSpfTempError = orvo::NewError("validate fail. spf temperror");
const orvo::Error ErrValidateGreylisted = orvo::NewError("validate fail. greylisted");
const orvo::Error ErrValidateIPDnsBlacklisted = orvo::NewError("validate fail. ip dns blacklisted");
const orvo::Error ErrValidateMilterScanDiscard =
    orvo::NewError("validate fail. milter scanner discard message");
const orvo::Error ErrValidateMilterTempFail =
    orvo::NewError("validate fail. milter scanner temporary failure");

namespace {

std::string_view TrimBlanksAndQuotes(std::string_view s) {
  constexpr std::string_view set = " '\"";
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The comparison is exact, so a domain in another letter case than the list does not count as
// local.
bool IsLocal(const std::string& domain) {
  for (const auto& d : plugins::mailstorage::GetLocalDomains())
    if (d == domain) return true;
  return false;
}

// The migration peers of the domain: the addresses of its other servers
// while the domain is in migration mode, else none.
orvo::Result<std::vector<std::string>> Peers(const Context& ctx, const std::string& domain) {
  // The global switch is tested first, so outside migration mode no domain look-up is made. A
  // failed server look-up is passed on as an error, not treated as an empty list.
  if (!S->Srv.MigrationMode.Get() || !migration::EnabledForDom(ctx, domain))
    return std::vector<std::string>{};
  auto ips = migration::GetOtherServersIPs(ctx, domain);
  if (!ips) return trace::Failure(ips);
  return ips;
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

bool Session::fullyAllowed() const { return S->SMTP.Access.FullAllowedHosts.Contains(SenderIP); }

orvo::Error Session::Mail(const Context&, std::string_view sender) {
  std::string_view s = TrimBlanksAndQuotes(sender);
  // The null sender is accepted here and stored as an empty Sender; whether it may be used is
  // decided later, in validateSender.
  if (s.empty() || s == "<>") {
    Sender.clear();
    return ErrValidateOK;
  }
  // Only the domain is turned to Unicode here. Parsing and lower-casing wait until validateSender,
  // and on a failure Sender keeps its earlier value.
  auto unicode = util::IdnaAddressDomainToUnicode(s);
  if (!unicode) return trace::Trace(unicode.error());
  Sender = std::move(*unicode);
  return ErrValidateOK;
}

orvo::Error Session::Rcpt(const Context& ctx, std::string_view rcpt) {
  std::string_view r = TrimBlanksAndQuotes(rcpt);
  if (r.empty()) return ErrValidateEmptyRcpt;
  auto unicode = util::IdnaAddressDomainToUnicode(r);
  if (!unicode) return trace::Trace(unicode.error());
  auto parsed = common::rawmessage::ParseAddress(*unicode);
  if (!parsed) {
    journal::Debug(fmt::format("parse address ({}) error: {}", *unicode, parsed.error().Text()));
    return ErrValidateEmailInvalid;
  }
  std::string address = util::ToLower(parsed->Address);
  // Keeps the address as the client gave it, lower-cased, because address may be rewritten below
  // while recipient2alias must still lead back to this form.
  std::string client = address;

  auto calendar = settings_v2::IsCalendarSender(address);
  if (!calendar) return trace::Trace(calendar.error());
  // A calendar address is taken as it is, ahead of the relay, alias and mailbox checks, so none of
  // them applies to it.
  if (*calendar) {
    Recipients.insert(address);
    return ErrValidateOK;
  }

  // A virtual address is mapped back before its domain is split off, so the peer, relay and local
  // checks below judge the real domain.
  if (S->Srv.MigrationMode.Get()) {
    auto [dom, found] = migration::DomByVirtualEmail(ctx, address);
    if (found && migration::EnabledForDom(ctx, dom))
      address = migration::FromVirtualEmail(ctx, address);
  }

  std::string domain = util::tools::SplitEmail(address).Domain;
  auto peers = Peers(ctx, domain);
  if (!peers) return trace::Trace(peers.error());
  bool peer = Contains(*peers, SenderIP);
  bool allowed = fullyAllowed();
  bool local = IsLocal(domain);
  // The relay gate: one of login, fully allowed host, local domain or migration peer is enough. An
  // anonymous client writing to a domain that is not local stops here, before any directory
  // look-up.
  if (!Authenticated && !allowed && !local && !peer) return ErrValidateNotOpenRelay;
  // Addresses elsewhere cannot be verified in the user directory, so they are stored unchanged and
  // without an alias entry.
  if (!local) {
    Recipients.insert(address);
    return ErrValidateOK;
  }

  std::vector<std::string> candidates;
  auto expanded = plugins::userdb::ExpandAlias(ctx, address);
  if (!expanded) return trace::Trace(expanded.error());
  // An empty expansion means the address is no alias and is looked up as a mailbox instead.
  if (!expanded->empty()) {
    for (const auto& e : *expanded) {
      if (e.find('@') == std::string::npos) continue;
      if (Authenticated || allowed || peer || IsLocal(util::tools::SplitEmail(e).Domain))
        candidates.push_back(e);
    }
  } else {
    auto normal = plugins::userdb::NormalEmail(ctx, address);
    if (!normal) {
      journal::Debug(trace::Trace(normal.error()));
      // Only a directory that answered "no such user" makes the address
      // unknown; a directory that did not answer must not bounce the mail.
      if (trace::UnTrace(normal.error()).Text() != plugins::userdb::NoUserWithThisEmail)
        return trace::Trace(normal.error());
      return ErrValidateRcptUnknown;
    }
    if (normal->empty()) return ErrValidateRcptUnknown;
    candidates.push_back(util::ToLower(*normal));
  }

  std::vector<std::string> kept;
  for (const auto& c : candidates) {
    auto archived = plugins::mailstorage::CheckMailboxArchived(ctx, c);
    // Only a definite "archived" drops a mailbox; when the look-up fails the mailbox is kept.
    if (archived && *archived) continue;
    kept.push_back(c);
  }
  if (kept.empty()) return ErrValidateRcptUnknown;
  for (const auto& c : kept) {
    Recipients.insert(c);
    if (c != client) recipient2alias[c] = client;
  }
  return ErrValidateOK;
}

orvo::Error Session::validateSender(const Context& ctx) {
  if (Sender.empty()) {
    if (fullyAllowed() && S->SMTP.Access.AllowEmptySenderForFullAllowedHosts.Get()) {
      // The placeholder replaces the empty Sender for the rest of the transaction, so the later
      // milter step sees it as well.
      Sender = std::string(util::mailnet::NotExistSender);
      return ErrValidateOK;
    }
    return ErrValidateEmptyEmail;
  }
  auto parsed = common::rawmessage::ParseAddress(Sender);
  if (!parsed) {
    journal::Debug(fmt::format("parse address ({}) error: {}", Sender, parsed.error().Text()));
    return ErrValidateEmailInvalid;
  }
  Sender = util::ToLower(parsed->Address);
  auto parts = util::tools::SplitEmail(Sender);
  bool migrating = S->Srv.MigrationMode.Get() && migration::EnabledForDom(ctx, parts.Domain);
  auto peers = Peers(ctx, parts.Domain);
  if (!peers) return trace::Trace(peers.error());

  // Login is judged before the host list, so a logged-in client on a fully allowed host must still
  // own the sender address. A failed owner look-up is logged and refuses the sender.
  if (Authenticated) {
    auto owner = plugins::userdb::UserByEmail(ctx, Sender);
    if (!owner) journal::Debug(trace::Trace(owner.error()));
    return owner && *owner == GetAuthId() ? ErrValidateOK : ErrValidateEmailNotOwnedByUser;
  }
  if (fullyAllowed()) return ErrValidateOK;
  checker::checker ch{Sid, SenderIP, SenderPort, HeloHost, parts.LocalPart, parts.Domain};
  if (IsLocal(parts.Domain)) {
    // A local sender from outside must log in, but for the other servers of
    // a domain in migration and, there, senders whose SPF record passes.
    if (!migrating) return ErrValidateAuthRequired;
    if (Contains(*peers, SenderIP) || ch.SpfPass(ctx, false)) return ErrValidateOK;
    return ErrValidateAuthRequired;
  }
  if (S->SMTP.Access.BlackWhiteLists.Get()) {
    // The whitelist is asked first and ends the checks: a sender on both lists passes, and skips
    // SPF, greylisting and the block lists too.
    if (ch.InWhitelist(ctx)) return ErrValidateOK;
    if (ch.InBlacklist(ctx)) return ErrValidateBlacklisted;
  }
  // result separates a temporary SPF error from a real failure, so the two leave with different
  // outcomes.
  if (S->SMTP.SPF.BlockSpfFailedSenders.Get()) {
    std::string result;
    if (!ch.SpfPass(ctx, S->SMTP.SPF.AllowSPFNoneOrNeutral.Get(), &result))
      return result == "temperror" ? ErrValidateSpfTempError : ErrValidateSpfFailed;
  }
  if (S->SMTP.GreyList.Enable.Get() && !S->SMTP.GreyList.SkipDomains.Contains(parts.Domain)) {
    auto grey = ch.Greylisted(ctx);
    // A greylist error is returned as such; it neither accepts the sender nor counts as
    // greylisted.
    if (!grey) return trace::Trace(grey.error());
    if (*grey) return ErrValidateGreylisted;
  }
  if (S->SMTP.DNSBL.Enable.Get()) {
    // The hits are stored before the threshold is applied: with a threshold of 3, two listings let
    // the sender through and stay in DnsBlacklisted, while three refuse it.
    DnsBlacklisted = util::mailnet::GetListedAt(SenderIP);
    if (static_cast<int64_t>(DnsBlacklisted.size()) >= S->SMTP.DNSBL.ListedAtThreshold.Get())
      return ErrValidateIPDnsBlacklisted;
  }
  return ErrValidateOK;
}

orvo::Error Session::DataSender(const Context& ctx) {
  auto outcome = validateSender(ctx);
  return trace::Is(outcome, ErrValidateOK) ? ErrValidateOK : outcome;
}

orvo::Result<std::set<std::string>> Session::Data(const Context& ctx, types::Payload& payload,
                                                  orvo::Error* outcome) {
  auto parts = util::tools::SplitEmail(Sender);
  checker::checker ch{Sid, SenderIP, SenderPort, HeloHost, parts.LocalPart, parts.Domain};
  auto scan = ch.MilterScan(ctx, HeloHost, Sender, Recipients, payload);
  // On this path *outcome is not written, so the caller must look at the returned error before
  // reading it.
  if (!scan) return trace::Failure(scan);
  if (!scan->Accepted) {
    *outcome = scan->TempFail ? ErrValidateMilterTempFail : ErrValidateMilterScanDiscard;
    // The empty set stands for a refusal here, with the reason in *outcome.
    return std::set<std::string>{};
  }
  *outcome = ErrValidateOK;
  return std::move(scan->Recipients);
}

}  // namespace orvo::engines::mail::smtp::session
