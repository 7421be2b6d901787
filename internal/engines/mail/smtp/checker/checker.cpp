/*
 * Decides whether mail from a client passes the sender policy and applies a milter's answer to a
 * received message. The public methods work on the session fields of one checker object, such as
 * ip, lp and domain, and change none of them. SpfPass turns the domain into ASCII, has EvaluateSPF
 * ask libspf2 and then weighs the result, while the list and greylist checks look up the same ip
 * and the sender as written. MilterScan settles acceptance first, then the recipients, and edits
 * the payload last through ApplyHeaderChanges. A failed greylist operation or alias expansion
 * comes back as an error in the Result, apart from any verdict.
 */
#include "internal/engines/mail/smtp/checker/checker.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <netinet/in.h>

#include <mutex>

extern "C" {
#include <spf2/spf.h>
}

#include <fmt/format.h>

#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/extensions/greylist/greylist.h"
#include "internal/engines/mail/smtp/smtpacl/smtpacl.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::smtp::checker {

namespace trace = common::trace;
namespace journal = common::journal;
namespace milter = extensions::milter;
using settings_v2::S;

namespace {

// One SPF server for the process: it holds no state of a query, and its
// resolver layer keeps one resolver state per thread.
SPF_server_t* SpfServer() {
  // The static is built on the first call and reused by later ones. A null from SPF_server_new
  // would be kept as well, so EvaluateSPF tests the pointer on each call.
  static SPF_server_t* server = SPF_server_new(SPF_DNS_RESOLV, 0);
  return server;
}

// These strings are more than log text: SpfPass compares them literally with "pass", "none" and
// "neutral", so a changed spelling here changes the verdict. Values without a case of their own,
// such as an invalid result, count as "permerror".
std::string ResultText(SPF_result_t r) {
  switch (r) {
    case SPF_RESULT_PASS:
      return "pass";
    case SPF_RESULT_FAIL:
      return "fail";
    case SPF_RESULT_SOFTFAIL:
      return "softfail";
    case SPF_RESULT_NEUTRAL:
      return "neutral";
    case SPF_RESULT_NONE:
      return "none";
    case SPF_RESULT_TEMPERROR:
      return "temperror";
    case SPF_RESULT_PERMERROR:
      return "permerror";
    default:
      return "permerror";
  }
}

// Returns the domain in its ASCII (punycode) form, for example "bücher.example" as
// "xn--bcher-kva.example". A failure is reported only when both attempts fail, and it carries the
// error text of the second.
orvo::Result<std::string> ToASCII(const std::string& domain) {
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    // Names that are no valid IDNA2008 text (underscores, symbols) are
    // tried with the transitional rules before they count as wrong.
    rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_TRANSITIONAL);
    if (rc != IDN2_OK) return trace::Failure(trace::Errorf("idna: {}", idn2_strerror(rc)));
  }
  // libidn2 allocates out, so the text is copied first and the buffer then goes back through
  // idn2_free.
  std::string s(out);
  idn2_free(out);
  return s;
}

// The sender as the log lines show it: "(ascii)", or "(unicode [ascii])".
std::string SenderPart(const std::string& unicode, const std::string& ascii) {
  return unicode == ascii ? fmt::format("({})", ascii) : fmt::format("({} [{}])", unicode, ascii);
}

}  // namespace

// Sets up one libspf2 request per call and reduces the answer to a result text and the NoMatch
// flag. The request and the response belong to this function and are freed before the normal
// return.
SpfResult EvaluateSPF(const std::string& ip, const std::string& helo,
                      const std::string& asciiSender) {
  static std::mutex serverMu;
  SPF_server_t* server;
  {
    std::lock_guard lk(serverMu);
    server = SpfServer();
  }
  // This start value is what the caller gets when no server or request can be made, or when the
  // query ends without a response and without a DNS error.
  SpfResult out{"permerror", false};
  if (!server) return out;
  SPF_request_t* req = SPF_request_new(server);
  if (!req) return out;
  in_addr v4;
  in6_addr v6;
  // inet_pton returns 1 only for a well-formed address of the given family. IPv6 is tried only
  // when IPv4 did not match, so at most one of the flags is true.
  bool isV4 = inet_pton(AF_INET, ip.c_str(), &v4) == 1;
  bool isV6 = !isV4 && inet_pton(AF_INET6, ip.c_str(), &v6) == 1;
  if ((isV4 && (ntohl(v4.s_addr) >> 24) == 127) || (isV6 && IN6_IS_ADDR_LOOPBACK(&v6))) {
    // libspf2 passes every loopback client before it reads the record. A
    // local client earns trust by being a fully allowed host, not by SPF:
    // asked for the IPv4-mapped form, the library evaluates the record,
    // which then matches the client only through mechanisms that match any
    // address.
    isV4 = false;
    // Clearing isV4 and setting isV6 steers the choice below to the IPv6 setter, which then
    // receives the mapped address in place of the client's own.
    isV6 = inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6) == 1;
  }
  if (isV4)
    SPF_request_set_ipv4(req, v4);
  else if (isV6)
    SPF_request_set_ipv6(req, v6);
  if (!helo.empty()) SPF_request_set_helo_dom(req, helo.c_str());
  SPF_request_set_env_from(req, asciiSender.c_str());
  SPF_response_t* resp = nullptr;
  SPF_errcode_t rc = SPF_request_query_mailfrom(req, &resp);
  // The DNS error is tested before resp, so it decides the result even if the library also handed
  // back a response. That response is still freed below.
  if (rc == SPF_E_DNS_ERROR) {
    // A lookup the server refused, failed or never answered says nothing
    // about the sender: the client may try again later.
    out.Result = "temperror";
  } else if (resp) {
    out.Result = ResultText(SPF_response_result(resp));
    // Neutral can come from a mechanism that matched, such as "?all", or from reaching the end of
    // the record without a match. Only the second has the default reason and sets NoMatch, which
    // SpfPass needs to tell the two apart.
    out.NoMatch = SPF_response_result(resp) == SPF_RESULT_NEUTRAL &&
                  SPF_response_reason(resp) == SPF_REASON_DEFAULT;
  }
  if (resp) SPF_response_free(resp);
  SPF_request_free(req);
  return out;
}

// True means the sender may go on. A domain that has no ASCII form gives false before any lookup,
// and *result is then left as the caller set it, so a caller that reads it should give it a start
// value.
bool checker::SpfPass(const Context&, bool allowNoneOrNeutral, std::string* result) const {
  auto ascii = ToASCII(domain);
  if (!ascii) {
    journal::Debug(trace::Trace(ascii.error()));
    return false;
  }
  const std::string unicodeSender = sender();
  // Only the domain is converted, the local part goes in unchanged. The converted address is for
  // the SPF query, and the log lines show both forms.
  const std::string asciiSender = lp + "@" + *ascii;
  SpfResult r = EvaluateSPF(ip, helo, asciiSender);
  const std::string who = SenderPart(unicodeSender, asciiSender);
  journal::Debug(fmt::format("SPF check for host({}) and sender{}. Helo: ({}) result: {}", ip, who,
                             helo, r.Result));
  // Written before the verdict, so the caller can tell a "temperror" from a "fail" although both
  // return false.
  if (result) *result = r.Result;
  if (r.Result == "pass") return true;
  // With allowNoneOrNeutral a domain without a record passes, and so does one whose record matched
  // nothing. A neutral given by a matching "?all" is still refused, as is "softfail".
  if (allowNoneOrNeutral && (r.Result == "none" || (r.Result == "neutral" && r.NoMatch)))
    return true;
  journal::SMTPSessionWarn(
      sid, fmt::format("SPF check failed. Host: ({}), sender: {}, helo: ({}), result: ({})", ip,
                       who, helo, r.Result));
  return false;
}

// The address is looked up first, and a hit there skips the sender lookup. The sender is compared
// with its domain as received, not in the ASCII form that SpfPass uses.
bool checker::InWhitelist(const Context& ctx) const {
  if (smtpacl::isListedIP(ctx, ip, smtpacl::kWhite)) {
    journal::WhitelistInfo(sid, fmt::format("Sender server IP={} whitelisted", ip));
    return true;
  }
  if (smtpacl::isListedSender(ctx, sender(), smtpacl::kWhite)) {
    journal::WhitelistInfo(sid, fmt::format("Sender email={} whitelisted", sender()));
    return true;
  }
  return false;
}

// Mirrors InWhitelist on the black list. The two do not consult each other, so which list wins
// depends on the order in which the caller asks.
bool checker::InBlacklist(const Context& ctx) const {
  if (smtpacl::isListedIP(ctx, ip, smtpacl::kBlack)) {
    journal::BlacklistWarn(sid, fmt::format("Sender server IP={} blacklisted", ip));
    return true;
  }
  if (smtpacl::isListedSender(ctx, sender(), smtpacl::kBlack)) {
    journal::BlacklistWarn(sid, fmt::format("Sender email={} blacklisted", sender()));
    return true;
  }
  return false;
}

// True means the sender was just put on the grey list. An already whitelisted pair of ip and
// sender has its entry refreshed and gives false, an unknown one is added and gives true, and one
// the list reports as greylisted moves to the white list and gives false. An error in any of these
// updates is returned in place of a verdict.
orvo::Result<bool> checker::Greylisted(const Context& ctx) const {
  auto gl = extensions::greylist::NewGreylist(ctx);
  if (!gl) return trace::Failure(gl);
  const std::string s = sender();
  if (gl->Whitelisted(ctx, ip, s)) {
    if (auto err = gl->RefreshWhitelist(ctx, ip, s)) return trace::Failure(err);
    return false;
  }
  if (!gl->Greylisted(ctx, ip, s)) {
    if (auto err = gl->AddInGrey(ctx, ip, s)) return trace::Failure(err);
    journal::GreylistInfo(sid, fmt::format("Sender greylisted. {}@{} [{}]", lp, domain, ip));
    return true;
  }
  if (auto err = gl->MoveToWhitelist(ctx, ip, s)) return trace::Failure(err);
  journal::GreylistInfo(sid, fmt::format("Sender whitelisted. {}@{} [{}]", lp, domain, ip));
  return false;
}

// Additions are made before changes, so the values read for a change already include fields added
// from the same answer. Names are logged, values are not.
void ApplyHeaderChanges(const milter::lastAction& a, types::Payload& payload,
                        const std::string& scanID, const std::string& sender,
                        const std::vector<std::string>& rcpts) {
  auto& h = payload.GetHeader();
  if (!a.AddHeaders.empty()) {
    std::vector<std::string> names;
    for (const auto& [k, v] : a.AddHeaders) names.push_back(k);
    journal::MilterInfo(scanID, sender, rcpts,
                        fmt::format("add headers: {}", fmt::join(names, ", ")));
    for (const auto& [k, v] : a.AddHeaders) h.Add(k, v);
  }
  if (!a.ChangeHeaders.empty()) {
    std::vector<std::string> entries;
    for (const auto& c : a.ChangeHeaders) entries.push_back(fmt::format("{} (#{})", c.Key, c.Idx));
    journal::MilterInfo(scanID, sender, rcpts,
                        fmt::format("change headers: {}", fmt::join(entries, ", ")));
    for (const auto& c : a.ChangeHeaders) {
      if (c.Idx < 1) {
        // Milters count from 1; anything below names no field.
        journal::Debug(fmt::format("milter change header {} with index {} ignored", c.Key, c.Idx));
        continue;
      }
      // The values are read again for each change, so a later change to the same name sees the
      // effect of an earlier one.
      auto values = h.Values(c.Key);
      // The test keeps Idx - 1 inside the vector. With two fields of that name, Idx 2 replaces
      // values[1], while Idx 3 names no existing field and adds a new one.
      if (static_cast<int64_t>(values.size()) >= c.Idx) {
        h.Del(c.Key);
        values[static_cast<size_t>(c.Idx - 1)] = c.Val;
        for (const auto& v : values) h.Add(c.Key, v);
      } else {
        h.Add(c.Key, c.Val);
      }
    }
  }
}

// The returned ScanResult starts as accepted with the recipients given, and later steps only alter
// it. The caller must take the recipients from it, since the set passed in stays as it was, while
// payload is edited in place.
orvo::Result<ScanResult> checker::MilterScan(const Context& ctx, const std::string& heloName,
                                             const std::string& from,
                                             const std::set<std::string>& recipients,
                                             types::Payload& payload) const {
  // A new id for each call ties together the log lines of one scan.
  const std::string scanID = common::helpers::NewHexUUID();
  const auto local = plugins::mailstorage::GetLocalDomains();
  ScanResult out;
  out.Recipients = recipients;
  if (!S->SpamAV.MilterScan.Get()) return out;

  const std::vector<std::string> rcpts(recipients.begin(), recipients.end());
  auto a = milter::CheckMsg(ctx, scanID, milter::Client{ip, port}, heloName, from, rcpts, payload);
  // An engine failure is no refusal: out still says accepted, with all recipients, and the failure
  // is seen only in the debug log. A failed alias expansion below does return an error.
  if (!a) {
    journal::Debug(fmt::format("milter engine failed: {}", a.error().Text()));
    return out;
  }
  journal::MilterInfo(scanID, from, rcpts, fmt::format("response: {}", a->ResMessage));
  if (!a->Accept) {
    journal::MilterWarn(scanID, from, rcpts, "was not accepted.");
    out.Accepted = false;
    out.TempFail = a->TempFail;
    return out;
  }

  // An address of a local domain stands for every mailbox it expands to.
  auto expand = [&](const std::vector<std::string>& list) -> orvo::Result<std::vector<std::string>> {
    std::vector<std::string> res;
    for (std::string addr : list) {
      if (addr.size() >= 2 && addr.front() == '<' && addr.back() == '>')
        addr = addr.substr(1, addr.size() - 2);
      for (char& c : addr)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      auto at = addr.rfind('@');
      std::string dom = at == std::string::npos ? "" : addr.substr(at + 1);
      if (std::find(local.begin(), local.end(), dom) == local.end()) {
        res.push_back(addr);
        continue;
      }
      auto e = plugins::userdb::ExpandAlias(ctx, addr);
      if (!e) return trace::Failure(e);
      // An address that is no alias is its own mailbox.
      if (e->empty())
        res.push_back(addr);
      else
        res.insert(res.end(), e->begin(), e->end());
    }
    return res;
  };
  if (!a->DelRcpts.empty()) {
    auto del = expand(a->DelRcpts);
    if (!del) return trace::Failure(del);
    // Erasing an address that is not in the set does nothing, so an alias may expand to mailboxes
    // the message was never meant for.
    for (const auto& r : *del) out.Recipients.erase(r);
    journal::MilterInfo(scanID, from, rcpts,
                        fmt::format("del recipients: {}", fmt::join(*del, ", ")));
    if (out.Recipients.empty()) {
      journal::MilterWarn(scanID, from, rcpts, "no recipients. msg was not accepted.");
      out.Accepted = false;
      return out;
    }
  }
  if (!a->AddRcpts.empty()) {
    auto add = expand(a->AddRcpts);
    if (!add) return trace::Failure(add);
    // The set drops duplicates, so an added address that is already a recipient stays a single
    // one.
    out.Recipients.insert(add->begin(), add->end());
    journal::MilterInfo(scanID, from, rcpts,
                        fmt::format("add recipients: {}", fmt::join(*add, ", ")));
  }
  // The payload is edited only after both expansions have succeeded, so an error return above
  // comes before any change made here.
  if (!a->AddHeaders.empty() || !a->ChangeHeaders.empty() || !a->Body.empty()) {
    ApplyHeaderChanges(*a, payload, scanID, from, rcpts);
    // An empty Body in the answer means no replacement and leaves the message text alone.
    if (!a->Body.empty()) {
      journal::MilterInfo(scanID, from, rcpts, "body modified");
      payload.SetBody(a->Body);
    }
  }
  return out;
}

}  // namespace orvo::engines::mail::smtp::checker
