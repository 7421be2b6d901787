// Remote delivery: one queued message for one recipient to another server
// over SMTP, through the domain's migration peers, a smart host or the MX
// hosts of the recipient's domain, DKIM-signed when the sender's domain has
// a key.
#include <algorithm>
#include <ctime>
#include <variant>

#include <fmt/format.h>

#include "internal/common/errors/errors.h"
#include "internal/common/journal/journal.h"
#include "internal/common/smtp/smtp.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/idna.h"
#include "internal/common/util/mailnet/mailutil.h"
#include "internal/common/util/mailnet/resolver.h"
#include "internal/common/util/mailnet/tlsconf.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/extensions/dkim/dkim.h"
#include "internal/engines/mail/queue/queue.h"
#include "internal/migration/migration.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::queue {

namespace trace = common::trace;
namespace journal = common::journal;
namespace smtp = common::smtp;
namespace mailnet = common::util::mailnet;
namespace dkim = extensions::dkim;
using common::Clock;
using settings_v2::S;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(60);

std::string Lower(std::string_view s) { return common::util::ToLower(s); }

// The part after the first "@", lower-cased; empty without one.
std::string DomainOf(const std::string& address) {
  auto at = address.find('@');
  return at == std::string::npos ? std::string() : Lower(address.substr(at + 1));
}

bool IsIPv6(const std::string& ip) { return ip.find(':') != std::string::npos; }
std::string Bracketed(const std::string& ip) { return IsIPv6(ip) ? "[" + ip + "]" : ip; }

smtp::ReplyError* AsReply(const orvo::Error& err) { return trace::As<smtp::ReplyError>(err); }

// Where the failure of an attempt came from, for its classification.
struct Attempt {
  std::string host;
  std::string addr;
};

// The seconds of one SMTP connection; 0 (or less) is written back as 120.
std::int64_t TimeoutSec() {
  auto t = S->Queue.SendMessages.TimeoutSec.Get();
  if (t <= 0) {
    S->Queue.SendMessages.TimeoutSec.Set(120);
    t = 120;
  }
  return t;
}

smtp::TLSConfig TLSFor(const std::string& heloName, bool smartHost, const std::string& host) {
  smtp::TLSConfig cfg;
  // An empty value means "1.3"; other names set no minimum of ours.
  auto v = S->Queue.SendMessages.RemoteTLSMinVer.Get();
  if (auto it = mailnet::TLSVerMap().find(v.empty() ? "1.3" : v); it != mailnet::TLSVerMap().end())
    cfg.MinVersion = it->second;
  cfg.OnlySecureCiphers = S->Queue.SendMessages.UseOnlySecureCiphers.Get();
  cfg.ServerName = heloName;
  cfg.Verify = smartHost;
  cfg.VerifyHost = host;
  return cfg;
}

// The envelope address as MAIL and RCPT send it: as given to a server with
// SMTPUTF8, else with its domain in ASCII form. The null sender (empty, or
// the placeholder that stands for it in the queue) is sent as "<>".
orvo::Result<std::string> EnvelopeAddress(smtp::Client& c, const std::string& address,
                                          bool sender) {
  if (sender && (address.empty() || mailnet::IsNotExistSender(address))) return std::string();
  if (c.Extension("SMTPUTF8").first) return address;
  auto a = common::util::IdnaAddressDomainToPunycode(address);
  if (!a) return trace::Failure(a);
  return a;
}

orvo::Result<std::unique_ptr<smtp::Client>> Open(const Context& ctx, const std::string& addr,
                                                 const std::string& remoteHost,
                                                 const std::string& heloName) {
  auto conn = smtp::Conn::Dial(ctx, addr, kConnectTimeout);
  if (!conn) return trace::Failure(conn);
  (*conn)->SetDeadline(Clock::now() + std::chrono::seconds(TimeoutSec()));
  auto c = smtp::Client::NewClient(std::move(*conn), remoteHost);
  if (!c) return trace::Failure(c);
  if (auto err = (*c)->Hello(heloName)) return trace::Failure(err);
  return c;
}

// A remote reply as it is; any other failure with a call trail.
orvo::Error Returned(orvo::Error err, std::source_location loc = std::source_location::current()) {
  if (AsReply(err)) {
    journal::Debug(err);
    return err;
  }
  return trace::Trace(std::move(err), loc);
}

}  // namespace

namespace {

// A session ready for MAIL: connected, greeted, STARTTLS when offered, the
// authentication done. plain: it runs in plain text after STARTTLS failed,
// which only the recipient's domain allows.
struct Opened {
  std::unique_ptr<smtp::Client> client;
  bool plain = false;
};

orvo::Result<Opened> OpenSession(const Context& ctx, const std::string& addr,
                                 const std::shared_ptr<smtp::Auth>& auth, const std::string& from,
                                 const std::string& to, const std::string& remoteHost,
                                 bool smartHost, const std::string& helo) {
  auto c = Open(ctx, addr, remoteHost, helo);
  if (!c) return Fail(Returned(c.error()));
  Opened o;
  if ((*c)->Extension("STARTTLS").first) {
    auto err = (*c)->StartTLS(TLSFor(helo, smartHost, remoteHost));
    if (err) {
      std::string domain;
      if (auto at = to.find('@'); at != std::string::npos) domain = to.substr(at + 1);
      if (domain.empty() || !S->Queue.SendMessages.AllowPlainTransferForDomains.Contains(domain))
        return Fail(Returned(err));
      journal::Debug(
          fmt::format("STARTTLS failed. Trying to send in plaintext mode. {} => {} [{}]. error: {}",
                      from, to, addr, err));
      c->reset();
      auto again = Open(ctx, addr, remoteHost, helo);
      if (!again) return Fail(Returned(again.error()));
      *c = std::move(*again);
      o.plain = true;
    }
  }
  if (auth) {
    if (!(*c)->Extension("AUTH").first)
      return Fail(trace::Error("smtp: server doesn't support AUTH"));
    if (auto err = (*c)->Auth(*auth)) return Fail(Returned(err));
  }
  o.client = std::move(*c);
  return o;
}

// How a transaction failed: before the message went (the session may have
// gone while it was kept) or after, and whether the session played no part
// (an address that cannot be written for this server).
struct Failed {
  orvo::Error err;
  bool dataSent = false;
  bool ours = false;
};

// MAIL, RCPT and DATA on an open session; the server's reply to the data.
std::variant<std::string, Failed> Transaction(smtp::Client& c, const std::string& from,
                                              const std::string& to, std::string_view msg) {
  auto f = EnvelopeAddress(c, from, true);
  if (!f) return Failed{trace::Trace(f.error()), false, true};
  if (auto err = c.Mail(*f)) return Failed{Returned(err)};
  auto t = EnvelopeAddress(c, to, false);
  if (!t) return Failed{trace::Trace(t.error()), false, true};
  if (auto err = c.Rcpt(*t)) return Failed{Returned(err)};
  auto w = c.Data();
  if (!w) return Failed{Returned(w.error())};
  if (auto err = (*w)->Write(msg)) return Failed{Returned(err), true};
  auto reply = (*w)->Close();
  if (!reply) return Failed{Returned(reply.error()), true};
  return *reply;
}

// A session whose failure was the server's answer to a command (other than
// its closing the session with 421) can carry the next message after RSET.
bool StillUsable(const orvo::Error& err) {
  auto* r = AsReply(err);
  return r && r->Code != 421;
}

}  // namespace

orvo::Result<std::string> sendMail(const Context& ctx, const std::string& addr,
                                   const std::shared_ptr<smtp::Auth>& auth, const std::string& from,
                                   const std::string& to, std::string_view msg,
                                   const std::string& remoteHost, bool smartHost,
                                   SessionCache* sessions, std::string_view authKey) {
  auto helo = common::util::IdnaDomainToPunycode(S->Srv.ServerName.Get());
  if (!helo) return trace::Failure(helo);
  std::string key = fmt::format("{}\n{}\n{}\n{}\n{}", addr, remoteHost, smartHost, *helo, authKey);
  for (;;) {
    std::optional<SessionCache::Session> s;
    if (sessions) s = sessions->Take(key);
    bool reused = s.has_value();
    bool plain = false;
    if (reused) {
      auto& conn = s->Client->Connection();
      conn.Bind(ctx);
      conn.SetDeadline(Clock::now() + std::chrono::seconds(TimeoutSec()));
      if (auto err = s->Client->Reset()) {
        // The server ended the session while it was kept: a new one.
        journal::Debug(trace::Trace(err));
        std::ignore = s->Client->Close();
        if (ctx.Done()) return Fail(trace::Trace(ctx.Err()));
        continue;
      }
    } else {
      auto o = OpenSession(ctx, addr, auth, from, to, remoteHost, smartHost, *helo);
      if (!o) return Fail(o.error());
      s = SessionCache::Session{std::move(o->client), 0, Clock::now()};
      plain = o->plain;
    }
    // A session in plain text only because this recipient's domain allows
    // it must not carry another domain's message.
    bool keep = sessions && !plain;
    auto got = Transaction(*s->Client, from, to, msg);
    if (auto* failed = std::get_if<Failed>(&got)) {
      bool usable = failed->ours || StillUsable(failed->err);
      if (reused && !failed->dataSent && !usable && !ctx.Done()) {
        // The kept session went away under the message, which the server
        // has not taken: it goes on a new session.
        journal::Debug(trace::Trace(failed->err));
        std::ignore = s->Client->Close();
        continue;
      }
      if (keep && usable)
        sessions->Put(key, std::move(*s));
      else
        std::ignore = s->Client->Close();
      return Fail(std::move(failed->err));
    }
    ++s->Used;
    if (keep) {
      sessions->Put(key, std::move(*s));
    } else {
      // The message is delivered once the server has taken it: a QUIT that
      // fails now must not make the row go out again.
      if (auto err = s->Client->Quit()) journal::Debug(trace::Trace(err));
    }
    return std::get<std::string>(std::move(got));
  }
}

namespace {

orvo::Error validateSmtpPermErr(const Context& ctx, const types::DeliveryItem& item,
                                const orvo::Error& failure, const std::string& host,
                                const std::string& addr, bool smartHost,
                                const RemoteFailNotice& notice) {
  orvo::Error e = failure;
  if (auto* t = e.Kind<trace::TracedError>()) e = t->OrigErr();
  auto* reply = AsReply(e);
  if (reply && reply->Code >= 500 && reply->Code <= 599) {
    if (notice) {
      Notice n{item.MID, item.Sender, item.Rcpt, item.Meta};
      if (auto err = notice(ctx, n, fmt::format("{} [{}]", host, addr),
                            fmt::format("({}) {}", reply->Code, reply->Msg)))
        journal::Debug(err);
    }
    if (smartHost)
      journal::QueueMessageInfo(
          item.MID, fmt::format("=> {} over smarthost [{}] PERMANENT ERROR: {}", item.Rcpt, addr,
                                reply->Msg));
    else
      journal::QueueMessageInfo(item.MID, fmt::format("=> {} to {} [{}] PERMANENT ERROR: {}",
                                                      item.Rcpt, host, addr, reply->Msg));
    return ErrQueueSendmailPermanentError;
  }
  std::string text = trace::UnTrace(failure).Text();
  if (smartHost)
    journal::QueueMessageInfo(
        item.MID, fmt::format("=> {} over smarthost [{}] FAIL: {}", item.Rcpt, addr, text));
  else if (!host.empty())
    journal::QueueMessageInfo(
        item.MID, fmt::format("=> {} to {} [{}] FAIL: {}", item.Rcpt, host, addr, text));
  else
    journal::QueueMessageInfo(item.MID, fmt::format("=> {} FAIL: {}", item.Rcpt, text));
  return failure;
}

orvo::Error dkimSign(const Context& ctx, types::DeliveryItem& item, const std::string& domain) {
  auto ks = dkim::GetPrivKeySelector(ctx, domain);
  if (!ks) {
    if (trace::Is(ks.error(), dkim::ErrNoDkimKeyForDomain)) return {};
    return trace::Trace(ks.error());
  }
  auto signed_ = dkim::Sign(item.Body, domain, ks->second, ks->first,
                            static_cast<std::int64_t>(std::time(nullptr)));
  if (!signed_) return trace::Trace(signed_.error());
  item.Body = std::move(*signed_);
  return {};
}

// Splits a peer entry at its last ":" into host and port; without one the
// port is 25. A bracketed IPv6 host loses its brackets.
std::pair<std::string, std::string> SplitPeer(const std::string& entry) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    auto colon = entry.find(':', start);
    parts.push_back(entry.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() == 1) return {entry, "25"};
  std::string port = parts.back();
  parts.pop_back();
  std::string host;
  for (std::size_t i = 0; i < parts.size(); ++i) host += (i ? ":" : "") + parts[i];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, port};
}

orvo::Error migrDeliverToOther(const Context& ctx, const std::vector<std::string>& peers,
                               const std::string& domain, types::DeliveryItem& item, Attempt& last,
                               SessionCache* sessions) {
  if (peers.empty())
    return trace::Errorf("no other servers in migration config for domain: {}", domain);
  orvo::Error failure;
  for (const auto& entry : peers) {
    auto [host, port] = SplitPeer(entry);
    auto addrs = mailnet::LookupIP(ctx, host);
    if (!addrs) {
      if (ctx.Done()) return trace::Trace(ctx.Err());
      failure = trace::Errorf("failed to resolve server host: {}", host);
      continue;
    }
    for (const auto& ip : *addrs) {
      last = {host, ip};
      auto reply = sendMail(ctx, Bracketed(ip) + ":" + port, nullptr, item.Sender, item.Rcpt,
                            item.Body, host, false, sessions);
      if (reply) {
        journal::QueueMessageInfo(
            item.MID, fmt::format("=> {} to {}({}) OK (migration mode). Remote server answer: {}",
                                  item.Rcpt, host, ip, *reply));
        return {};
      }
      journal::Debug(
          fmt::format("Failed to send via: {} [{}]. error: {}", host, ip, reply.error()));
      failure = reply.error();
      if (AsReply(failure)) return failure;
    }
  }
  return failure;
}

orvo::Error SmartHostDeliver(const Context& ctx, types::DeliveryItem& item,
                             const types::SmartHost& sh, const RemoteFailNotice& notice,
                             SessionCache* sessions) {
  std::shared_ptr<smtp::Auth> auth;
  // Sessions kept open are told apart by the credentials they were opened
  // with.
  std::string authKey;
  if (!sh.User.empty() && !sh.Pass.empty()) {
    auth = smtp::PlainAuth("", sh.User, sh.Pass, sh.Host);
    authKey = sh.User + "\n" + sh.Pass;
  }
  auto addrs = mailnet::LookupIP(ctx, sh.Host);
  if (!addrs) return trace::Trace(addrs.error());
  orvo::Error failure;
  std::string lastAddr;
  for (const auto& ip : *addrs) {
    std::string text = Bracketed(ip);
    lastAddr = text;
    std::string display = text == sh.Host ? sh.Host : fmt::format("{} ({})", sh.Host, text);
    auto reply = sendMail(ctx, fmt::format("{}:{}", text, sh.Port), auth, item.Sender, item.Rcpt,
                          item.Body, sh.Host, true, sessions, authKey);
    if (reply) {
      journal::QueueMessageInfo(
          item.MID, fmt::format("=> {} over smarthost ({}) [{}] OK. SmartHost answer: {}",
                                item.Rcpt, sh.Host, display, *reply));
      return {};
    }
    journal::Debug(fmt::format("Failed to send via smarthost: {}[{}]. error: {}", sh.Host, text,
                               reply.error()));
    failure = reply.error();
  }
  journal::Debug(failure);
  return validateSmtpPermErr(ctx, item, failure, sh.Host, lastAddr, true, notice);
}

orvo::Error MXDeliver(const Context& ctx, types::DeliveryItem& item, const RemoteFailNotice& notice,
                      SessionCache* sessions) {
  std::string given = item.Rcpt.substr(
      item.Rcpt.find('@') == std::string::npos ? item.Rcpt.size() : item.Rcpt.find('@') + 1);
  auto domain = common::util::IdnaDomainToPunycode(Lower(given));
  if (!domain) return trace::Trace(domain.error());
  auto mxs = mailnet::LookupMX(ctx, *domain);
  if (!mxs && ctx.Done()) return trace::Trace(ctx.Err());
  std::vector<mailnet::MX> records = mxs ? *mxs : std::vector<mailnet::MX>();
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.Pref < b.Pref; });
  if (records.size() == 1 && records.front().Host == ".") {
    // A null MX: the domain takes no mail at all, and no later try changes
    // that.
    journal::Debug(fmt::format("no MX-records for domains {}", given));
    if (notice) {
      Notice n{item.MID, item.Sender, item.Rcpt, item.Meta};
      if (auto err = notice(ctx, n, fmt::format("{} (null MX)", *domain),
                            "the domain accepts no mail (null MX)"))
        journal::Debug(err);
    }
    journal::QueueMessageInfo(
        item.MID, fmt::format("=> {} to {} PERMANENT ERROR: the domain accepts no mail (null MX)",
                              item.Rcpt, given));
    return ErrQueueSendmailPermanentError;
  }
  if (records.empty()) {
    // Without MX records the domain itself is the mail host (RFC 5321,
    // section 5.1), when it has addresses.
    auto addrs = mailnet::LookupIP(ctx, *domain);
    if (!addrs && ctx.Done()) return trace::Trace(ctx.Err());
    if (!addrs) {
      auto failure = trace::Errorf("failed to get mx records for domain: {}", given);
      journal::Debug(failure);
      return validateSmtpPermErr(ctx, item, failure, "", "", false, notice);
    }
    records.push_back({*domain, 0});
  }
  orvo::Error failure;
  Attempt last;
  for (const auto& mx : records) {
    if (mx.Host == ".") {
      failure = trace::Errorf("no MX-records for domains {}", given);
      journal::Debug(failure);
      continue;
    }
    std::string name = mx.Host;
    while (name.ends_with('.')) name.pop_back();
    auto addrs = mailnet::LookupIP(ctx, name);
    if (!addrs) {
      if (ctx.Done()) return trace::Trace(ctx.Err());
      journal::Debug(addrs.error());
      failure = trace::Errorf("failed to resolve hostname: {}", name);
      journal::Debug(failure);
      continue;
    }
    std::string joined;
    for (const auto& a : *addrs) joined += (joined.empty() ? "" : ", ") + a;
    journal::Debug(fmt::format("MX ({}) resolved to: {}", name, joined));
    for (const auto& ip : *addrs) {
      std::string text = Bracketed(ip);
      last = {name, text};
      journal::Debug(fmt::format("Trying to send via: {}", text));
      auto reply = sendMail(ctx, text + ":25", nullptr, item.Sender, item.Rcpt, item.Body, name,
                            false, sessions);
      if (reply) {
        journal::QueueMessageInfo(
            item.MID, fmt::format("=> {} to {}({}) OK. Remote server answer: {}", item.Rcpt, name,
                                  text, *reply));
        return {};
      }
      journal::Debug(fmt::format("Failed to send via: {}. error: {}", text, reply.error()));
      failure = reply.error();
      // A refusal for good ends the attempt; a temporary one (at the
      // connection, the greeting, MAIL or RCPT) is that host's trouble, and
      // the next address or backup MX may take the message now.
      if (auto* r = AsReply(failure); r && r->Code >= 500 && r->Code <= 599)
        return validateSmtpPermErr(ctx, item, failure, last.host, last.addr, false, notice);
    }
  }
  if (!failure) return ErrQueueSendmailFailed;
  return validateSmtpPermErr(ctx, item, failure, last.host, last.addr, false, notice);
}

orvo::Error SendMsg(const Context& ctx, types::DeliveryItem& item,
                    std::optional<types::SmartHost> sh, const RemoteFailNotice& notice,
                    SessionCache* sessions) {
  std::string senderDomain = DomainOf(item.Sender);
  if (auto err = dkimSign(ctx, item, senderDomain)) return trace::Trace(err);
  if (S->Srv.MigrationMode.Get()) {
    auto at = item.Rcpt.find('@');
    if (at == std::string::npos) return ErrQueueSendmailFailed;
    std::string domain = item.Rcpt.substr(at + 1);
    if (migration::EnabledForDom(ctx, domain)) {
      auto peers = migration::GetOtherServers(ctx, domain);
      if (!peers) return trace::Trace(peers.error());
      Attempt last;
      auto err = migrDeliverToOther(ctx, *peers, domain, item, last, sessions);
      if (!err) return {};
      journal::Debug(err);
      return validateSmtpPermErr(ctx, item, err, last.host, last.addr, false, notice);
    }
  }
  if (sh && sh->Host.empty()) sh.reset();
  if (!sh && plugins::mailstorage::DomainIsLocal(senderDomain)) {
    auto st = plugins::mailstorage::GetPlugin<plugins::mailstorage::StorageSettings>(senderDomain);
    if (!st) return trace::Trace(st.error());
    auto own = (*st)->GetSmartHost(senderDomain);
    if (!own) return trace::Trace(own.error());
    if (*own && !(*own)->Host.empty()) sh = **own;
  }
  if (sh) return SmartHostDeliver(ctx, item, *sh, notice, sessions);
  return MXDeliver(ctx, item, notice, sessions);
}

}  // namespace

orvo::Error smtpSendMsg(const Context& ctx, types::DeliveryItem& item,
                        const std::optional<types::SmartHost>& sh, const RemoteFailNotice& notice,
                        SessionCache* sessions) {
  auto err = SendMsg(ctx, item, sh, notice, sessions);
  if (err && trace::Is(err, common::ErrDeadlineExceeded)) {
    // The run's deadline met during delivery is an ordinary temporary
    // failure for the run, whatever call trail it has.
    if (auto* t = err.Kind<trace::TracedError>()) {
      t->SetOriginal(common::errors::ErrDeadlineExceeded);
      return err;
    }
    return trace::Trace(common::errors::ErrDeadlineExceeded);
  }
  return err;
}

}  // namespace orvo::engines::mail::queue
