// mail: a message from the domain's calendar sender, through the outgoing
// rules of the domain.
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "internal/common/helpers/builders.h"
#include "internal/common/journal/journal.h"
#include "internal/common/littlelang/host_functions.h"
#include "internal/common/littlelang/littlelang.h"
#include "internal/common/rawmessage/address.h"
#include "internal/common/util/html/html.h"
#include "internal/common/util/text.h"

namespace orvo::common::littlelang {

namespace ip = interpreter;

namespace {

std::mutex gHostMu;
MailHost gHost;

// Hands out a copy made under the lock, so Mail() runs the host's callbacks without holding
// gHostMu and a concurrent SetMailHost() cannot change the set it works with.
MailHost host() {
  std::lock_guard l(gHostMu);
  return gHost;
}

}  // namespace

void SetMailHost(MailHost h) {
  std::lock_guard l(gHostMu);
  gHost = std::move(h);
}

// Bad arguments and exceeded limits end in an error; a missing sender gives an OpaqueValue, and
// everything else gives Nil, even when nobody was left to write to or sending failed.
orvo::Result<Value> Mail(ip::Interpreter& in, ip::Position pos, std::vector<Value>& args) {
  if (auto e = ip::EnsureNumArgs(pos, "mail", args, 3)) return orvo::Fail(e);
  if (!in.HasCtx()) return orvo::Fail(ip::TypeError(pos, "context is nil"));
  MailHost h = host();
  std::string sender;
  if (h.GetCalendarsSender) {
    auto s = h.GetCalendarsSender(in.GetDomain());
    if (s)
      sender = *s;
    else
      journal::Debug(fmt::format("Script mail: no calendar sender for {}: {}", in.GetDomain(),
                                 s.error().Text()));
  }
  // Tested before the argument types, so without a sender or a SendMessage callback a call with
  // wrongly typed arguments still gets this value and no TypeError.
  if (sender.empty() || !h.SendMessage)
    return Value(std::make_shared<const ip::OpaqueValue>(
        ip::OpaqueValue{"the calendar sender of the domain is unknown"}));

  auto* rcpts = std::get_if<ip::ListPtr>(&args[0]);
  if (!rcpts) return orvo::Fail(ip::TypeError(pos, "rcpts must be a list"));
  auto* subject = std::get_if<std::string>(&args[1]);
  if (!subject) return orvo::Fail(ip::TypeError(pos, "subject must be a str"));
  auto* message = std::get_if<std::string>(&args[2]);
  if (!message) return orvo::Fail(ip::TypeError(pos, "message must be a str"));

  // Leading space and letter case do not matter, but the tag must be bare: "<HTML>" counts, while
  // a tag with attributes does not and goes out as plain text.
  bool isHTML = util::ToLower(util::TrimSpace(*message)).starts_with("<html>");
  std::string plain = isHTML ? util::html::StripTags(*message) : std::string();

  std::vector<std::string> to;
  std::set<std::string> set;
  for (const auto& r : (*rcpts)->Items) {
    auto* s = std::get_if<std::string>(&r);
    if (!s) return orvo::Fail(ip::TypeError(pos, "rcpt must be a str"));
    auto a = rawmessage::ParseAddress(*s);
    if (!a || a->Address.empty()) {
      journal::Debug(
          fmt::format("Script mail: recipient {} skipped: not one address", util::GoQuote(*s)));
      continue;
    }
    // The set drops repeats while the vector keeps the order of first mention, so a, b, a gives a,
    // b. The limit below therefore counts distinct addresses.
    if (set.insert(a->Address).second) to.push_back(a->Address);
  }
  if (to.size() > kMaxMailRecipients)
    return orvo::Fail(ip::RuntimeError(
        pos, fmt::format("mail() takes at most {} recipients", kMaxMailRecipients)));
  if (to.empty()) return Value(ip::Nil{});
  // Counted only once there is somebody to write to, so calls that end earlier use up nothing. The
  // count rises before the comparison: exactly kMaxMailsPerRun calls pass.
  if (++in.Counter("mail") > kMaxMailsPerRun)
    return orvo::Fail(ip::RuntimeError(
        pos, fmt::format("mail() may be called at most {} times in a run", kMaxMailsPerRun)));

  auto now = std::chrono::system_clock::now();
  std::string msg = isHTML ? helpers::NewHTMLMessage(sender, to, *subject, *message, plain, now)
                           : helpers::NewSimpleMessage(sender, to, *subject, *message, now);
  if (auto e = h.SendMessage(in.GetCtx(), in.GetDomain(), sender, std::move(msg), std::move(set)))
    journal::Debug(fmt::format("Send mail from script error: {}", e.Text()));
  return Value(ip::Nil{});
}

}  // namespace orvo::common::littlelang
