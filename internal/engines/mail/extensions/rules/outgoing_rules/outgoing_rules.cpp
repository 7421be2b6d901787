/*
 * Evaluates the outgoing rules of a mail domain on a queued message. GlobalRulesProcess collects
 * the effects of matching rules in an actionResult, while conditions keep reading the message's
 * own sender, recipients and header; the text of the body is the exception, as add-text actions
 * write it at once. After the last rule the collected decisions settle whether the message is
 * dropped, held for a moderator or released with the changes, and whether its sender gets a
 * notice. ProcessAndSendMessage wraps this for messages that are to be queued directly.
 */
#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "internal/common/helpers/builders.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/helpers/sets/sets.h"
#include "internal/common/journal/journal.h"
#include "internal/common/rawmessage/rfc2047.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/html/html.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/engines/mail/extensions/rules/rules.h"
#include "internal/engines/mail/extensions/rules/text_search/text_search.h"
#include "internal/engines/mail/queue/message/message.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::extensions::rules::outgoing_rules {

namespace {

namespace trace = common::trace;
namespace journal = common::journal;
namespace rm = common::rawmessage;
namespace util = common::util;
namespace mailstorage = plugins::mailstorage;
using types::QueueMessage;

// What the conditions look at: the message as it arrived at the evaluation,
// and the header that describes its body now (a single-part body written
// anew by an add-text action is described by the working state's copy).
struct Subject {
  // Rewrites by earlier rules don't show here: sender, recipients and header fields are changed in
  // the working state and reach the message after the loop. Text added to the body does show.
  const QueueMessage& msg;
  const rm::Header& bodyHeader;
};

// What the actions work on.
struct Work {
  actionResult& st;
  QueueMessage& msg;
  // Stored with each reject decision, so that the log can name the rule that blocked a recipient.
  std::string ruleName;
};

using Cond = ruleCondFunc<Subject>;
using CondMaker = ruleCondProcessFunc<Subject>;

orvo::Result<Cond> noArgs() { return orvo::Fail(trace::Trace(ErrNoArguments)); }

// Recipients and the addresses the client named, each once.
std::vector<std::string> allRecipients(const QueueMessage& m) {
  // With Recipients {a, b} and OriginalRecipients {b, c} the result is a, b, c. Meta and its list
  // may both be null; then the recipients stand alone.
  std::vector<std::string> out = m.Recipients;
  if (m.Meta && m.Meta->OriginalRecipients)
    for (const auto& r : *m.Meta->OriginalRecipients)
      if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  return out;
}

CondMaker addressCond(bool recipients) {
  return [recipients](const Context&, const Args& a) -> orvo::Result<Cond> {
    if (a.size() < 2) return noArgs();
    auto op = ParseCompareOp(a[0]);
    if (!op) return orvo::Fail(op.error());
    return Cond([recipients, op = *op, value = Lower(a[1])](
                    const Context&, const Subject& s) -> orvo::Result<bool> {
      // "to" also looks at the addresses the client named, whereas "to_group" below checks the
      // current recipients alone.
      return recipients ? CompareAddressList(op, value, allRecipients(s.msg))
                        : CompareAddress(op, value, s.msg.SenderEmail);
    });
  };
}

CondMaker groupCond(bool recipients) {
  return [recipients](const Context&, const Args& a) -> orvo::Result<Cond> {
    if (a.size() < 2) return noArgs();
    auto member = ParseGroupOp(a[0]);
    if (!member) return orvo::Fail(member.error());
    return Cond([recipients, in = *member, group = a[1]](const Context& ctx,
                                                         const Subject& s) -> orvo::Result<bool> {
      if (!recipients) return InGroup(ctx, s.msg.SenderEmail, group) == in;
      // One recipient that fits decides: with one member and one outsider, "==" and "!=" both
      // match. An empty list matches neither.
      for (const auto& r : s.msg.Recipients)
        if (InGroup(ctx, r, group) == in) return true;
      return false;
    });
  };
}

orvo::Result<Cond> headerCond(const Context&, const Args& a) {
  if (a.size() < 3) return noArgs();
  std::string field = HeaderFieldName(a[0]);
  // A field name that HeaderFieldName turns into an empty string is reported like an unknown
  // condition.
  if (field.empty()) return orvo::Fail(trace::Trace(ErrUnknownCondition));
  auto op = ParseCompareOp(a[1]);
  if (!op) return orvo::Fail(op.error());
  return Cond(
      [field, op = *op, value = a[2]](const Context&, const Subject& s) -> orvo::Result<bool> {
        std::vector<std::string> decoded;
        // A field may occur several times, and each value is decoded before the comparison, so a
        // rule is written in readable text: "=?UTF-8?Q?Caf=C3=A9?=" is compared as "Café".
        for (const auto& v : s.msg.Payload->GetHeader().Values(field))
          decoded.push_back(rm::DecodeRFC2047(v));
        return CompareHeader(op, value, decoded);
      });
}

orvo::Result<Cond> bodyCond(const Context&, const Args& a) {
  if (a.size() < 2) return noArgs();
  auto contains = ParseBodyOp(a[0]);
  if (!contains) return orvo::Fail(contains.error());
  return Cond(
      [want = *contains, phrase = a[1]](const Context&, const Subject& s) -> orvo::Result<bool> {
        // A body without readable text counts as not containing the phrase and doesn't fail the
        // evaluation: the positive operator is then false and the negated one true.
        bool found = false;
        // Decoded with the working header, because an earlier add-text action may have changed the
        // encoding that the message's own header still states.
        auto dec = s.msg.Payload->GetDecodedText(s.bodyHeader);
        if (!dec)
          journal::Debug(fmt::format("Body condition: message {} has no readable text: {}",
                                     s.msg.ID, dec.error().Text()));
        else
          found = std::any_of(dec->Texts.begin(), dec->Texts.end(),
                              [&](const std::string& t) { return text_search::Match(t, phrase); });
        return found == want;
      });
}

const CondTable<Subject>& condProc() {
  static const CondTable<Subject> t = {
      {"to", addressCond(true)},
      {"from", addressCond(false)},
      {"header", headerCond},
      {"body", bodyCond},
      {"from_group", groupCond(false)},
      {"to_group", groupCond(true)},
      {"all",
       [](const Context&, const Args&) -> orvo::Result<Cond> {
         return Cond([](const Context&, const Subject&) -> orvo::Result<bool> { return true; });
       }},
  };
  return t;
}

// ---- actions -------------------------------------------------------------------

using Act = ruleActProcessFunc<Work>;

// The rewrite of the sender; true when it changed.
orvo::Result<bool> rewriteSender(Work& w, const Args& a) {
  if (auto e = NeedArg(a)) return orvo::Fail(e);
  auto r = RewriteAddress(a[0], w.st.modifiedSender);
  if (!r) return trace::Failure(r);
  // Compared before the move below empties the new value. A pattern that doesn't fit leaves the
  // address as it is, and the rule then doesn't count as having acted.
  bool changed = *r != w.st.modifiedSender;
  w.st.modifiedSender = std::move(*r);
  if (changed) w.st.anyActionProcessed = true;
  return changed;
}

// The rewrite of every recipient, those the copy actions added too; true
// when one changed.
orvo::Result<bool> rewriteRecipients(Work& w, const Args& a) {
  if (auto e = NeedArg(a)) return orvo::Fail(e);
  bool changed = false;
  // Addresses are changed in place and never removed or reordered, since the first entries are
  // paired by index with st.reject when the blocked ones are filtered out.
  for (auto& rcpt : w.st.modifiedRecepients) {
    auto r = RewriteAddress(a[0], rcpt);
    if (!r) return trace::Failure(r);
    if (*r != rcpt) changed = true;
    rcpt = std::move(*r);
  }
  if (changed) w.st.anyActionProcessed = true;
  return changed;
}

// Writes the decision {reject, rule} under reason for every recipient that
// pick chooses.
template <class Pick>
void decide(Work& w, const std::string& reason, bool reject, Pick pick) {
  // There is one decision per recipient and reason, so a later rule replaces an earlier one:
  // allow_external after reject_external lifts it. The address given to pick is the one the
  // message arrived with, not a rewritten one.
  for (auto& r : w.st.reject)
    if (pick(r.rcpt)) r.reject[reason] = rejectInfo{reject, w.ruleName};
}

void decideAll(Work& w, const std::string& reason, bool reject) {
  decide(w, reason, reject, [](const std::string&) { return true; });
}

// A decimal 64-bit integer with an optional sign.
orvo::Result<std::int64_t> parseLimit(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const char* why = nullptr;
  std::int64_t v = 0;
  // With digits alone let through, from_chars can fail just on the range: "12x", "+" and "+-5" are
  // invalid syntax, 9223372036854775808 is out of range.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    why = "invalid syntax";
  } else {
    // from_chars reads a minus but not a plus, so the plus is cut off: "+5" gives 5 and "-5" stays
    // as written.
    std::string_view num = s[0] == '+' ? digits : s;
    if (std::from_chars(num.data(), num.data() + num.size(), v).ec ==
        std::errc::result_out_of_range)
      why = "value out of range";
  }
  if (why)
    return orvo::Fail(
        trace::Error(fmt::format("strconv.ParseInt: parsing {}: {}", util::GoQuote(s), why)));
  return v;
}

// The count actions: every recipient rejected under reason when the sender's
// count of today has reached the limit.
Act countAct(bool external, std::string reason) {
  return [external, reason](const Context& ctx, Work& w, const Args& a) -> orvo::Error {
    if (auto e = NeedArg(a)) return e;
    // Uses the sender of the message, not the rewritten one, both for the count and for finding
    // the storage that keeps it.
    auto parts = util::tools::SplitEmail(w.msg.SenderEmail);
    auto counters = mailstorage::GetPlugin<mailstorage::Counters>(parts.Domain);
    if (!counters) return trace::Trace(counters.error());
    auto count = external
                     ? (*counters)->GetExternalDailySentMsgCount(ctx, parts.Domain, parts.Email)
                     : (*counters)->GetInternalDailySentMsgCount(ctx, parts.Domain, parts.Email);
    if (!count) return trace::Trace(count.error());
    auto limit = parseLimit(a[0]);
    if (!limit) return trace::Trace(limit.error());
    // Reaching the limit is enough: with a limit of 100, a count of 99 passes and 100 rejects.
    if (*count >= *limit) decideAll(w, reason, true);
    return {};
  };
}

Act allowAct(std::string reason) {
  return [reason](const Context&, Work& w, const Args&) -> orvo::Error {
    // Overwrites the decision under this one reason. A reject under another reason stays in force,
    // so allow_any doesn't lift what reject_external decided.
    decideAll(w, reason, false);
    return {};
  };
}

// The working header copy with one field per value of values, top to
// bottom in their order.
void replaceFields(rm::Header& h, std::string_view key, const std::vector<std::string>& values) {
  // Deletes every field of that name first, so an empty list of values removes the field
  // altogether.
  h.Del(key);
  for (auto it = values.rbegin(); it != values.rend(); ++it) h.Add(key, *it);
}

// The tags are searched for exactly as spelled here. An HTML part that has no such match gets the
// text without its markup, at the very start or end.
constexpr std::string_view kHTMLOpen = "<html>";
constexpr std::string_view kHTMLClose = "</html>";

// The text put into every text part: at its start, or at its end.
orvo::Error addText(Work& w, const Args& a, bool atStart) {
  if (auto e = NeedArg(a)) return e;
  auto& payload = *w.msg.Payload;
  // Read through the working header, so that a second add-text action finds the text as the first
  // one wrote it.
  auto dec = payload.GetDecodedText(w.st.modifiedHeaders);
  if (!dec) return trace::Trace(dec.error());
  // For plain parts the markup is stripped from the rule's text; the line break keeps it apart
  // from what follows.
  const std::string plain = util::html::StripTags(a[0]) + "\r\n";
  const std::string html = a[0] + "\r\n";
  for (size_t i = 0; i < dec->Texts.size(); i++) {
    std::string& t = dec->Texts[i];
    bool isHTML = dec->MediaTypes[i] == "text/html";
    if (atStart) {
      // With the text "<b>x</b>", "<html>Hi</html>" has the tag at 0, so the insertion is at 6 and
      // gives "<html><b>x</b>", a line break, then "Hi</html>". A part no longer than the tag
      // itself isn't searched.
      size_t at = isHTML && t.size() > kHTMLOpen.size() ? t.find(kHTMLOpen) : std::string::npos;
      if (at != std::string::npos)
        t.insert(at + kHTMLOpen.size(), html);
      else
        t.insert(0, plain);
    } else {
      size_t at = isHTML && t.size() > kHTMLClose.size() ? t.find(kHTMLClose) : std::string::npos;
      if (at != std::string::npos)
        t.insert(at, html);
      else
        t += plain;
    }
  }
  // Writes the new text into the message at once, while the fields that describe it change in the
  // working header; the two must be brought together before the message goes on.
  return trace::Trace(payload.SetEncodedText(dec->Texts, w.st.modifiedHeaders));
}

const ActTable<Work>& actProc() {
  static const ActTable<Work> t = {
      {"transform_from_address",
       [](const Context&, Work& w, const Args& a) -> orvo::Error {
         auto r = rewriteSender(w, a);
         return r ? orvo::Error() : r.error();
       }},
      {"transform_to_address",
       [](const Context&, Work& w, const Args& a) -> orvo::Error {
         auto r = rewriteRecipients(w, a);
         return r ? orvo::Error() : r.error();
       }},
      {"transform_from_address_and_header",
       [](const Context&, Work& w, const Args& a) -> orvo::Error {
         auto r = rewriteSender(w, a);
         if (!r) return r.error();
         // The header is touched when the envelope address changed, and the field then holds the
         // bare address.
         if (*r) replaceFields(w.st.modifiedHeaders, "From", {w.st.modifiedSender});
         return {};
       }},
      {"transform_to_address_and_header",
       [](const Context&, Work& w, const Args& a) -> orvo::Error {
         auto r = rewriteRecipients(w, a);
         if (!r) return r.error();
         // Gets one field per recipient, including the addresses that copy_to has added so far.
         if (*r) replaceFields(w.st.modifiedHeaders, "To", w.st.modifiedRecepients);
         return {};
       }},
      {"copy_to",
       [](const Context&, Work& w, const Args& a) -> orvo::Error {
         if (auto e = NeedArg(a)) return e;
         // Appended after the original recipients, past the end of st.reject, so no reject
         // decision applies to a copy.
         w.st.modifiedRecepients.push_back(a[0]);
         w.st.anyActionProcessed = true;
         return {};
       }},
      {"premoderation",
       [](const Context&, Work& w, const Args& a) -> orvo::Error {
         if (auto e = NeedArg(a)) return e;
         // A message that comes back from moderation carries its sender here and must not be held
         // a second time.
         if (!w.st.moderatedMsgSender.empty()) return {};
         w.st.premoderation = a[0];
         w.st.anyActionProcessed = true;
         return {};
       }},
      {"send_via_smart-host",
       [](const Context&, Work& w, const Args& a) -> orvo::Error {
         if (auto e = NeedArg(a)) return e;
         // A later rule replaces the host of an earlier one.
         w.st.smartHost = a[0];
         w.st.anyActionProcessed = true;
         return {};
       }},
      {"reject_external_count", countAct(true, "external_count")},
      {"reject_internal_count", countAct(false, "internal_count")},
      {"reject_external",
       [](const Context&, Work& w, const Args&) -> orvo::Error {
         // External means a domain that is not among the local ones; the list is fetched once for
         // all recipients.
         auto local = mailstorage::GetLocalDomains();
         decide(w, "external", true, [&](const std::string& rcpt) {
           auto d = util::tools::SplitEmail(rcpt).Domain;
           return std::find(local.begin(), local.end(), d) == local.end();
         });
         return {};
       }},
      {"reject_groups",
       [](const Context&, Work& w, const Args& a) -> orvo::Error {
         if (auto e = NeedArg(a)) return e;
         // An exact comparison with the recipient's address, without lowering the case or looking
         // up members; the next action does the lookup.
         decide(w, "groups", true, [&](const std::string& rcpt) { return rcpt == a[0]; });
         return {};
       }},
      {"reject_in_group",
       [](const Context& ctx, Work& w, const Args& a) -> orvo::Error {
         if (auto e = NeedArg(a)) return e;
         decide(w, "in_groups", true,
                [&](const std::string& rcpt) { return InGroup(ctx, rcpt, a[0]); });
         return {};
       }},
      {"reject_any",
       [](const Context&, Work& w, const Args&) -> orvo::Error {
         decideAll(w, "any", true);
         return {};
       }},
      {"allow_external", allowAct("external")},
      {"allow_groups", allowAct("groups")},
      {"allow_in_group", allowAct("in_groups")},
      {"allow_any", allowAct("any")},
      {"send_response",
       [](const Context&, Work& w, const Args& a) -> orvo::Error {
         if (auto e = NeedArg(a)) return e;
         // Only noted. The notice is made after the last rule, and only if some action changed the
         // message or a recipient was blocked; this action doesn't count as one.
         w.st.response = a[0];
         return {};
       }},
      {"add_text_to_start",
       [](const Context&, Work& w, const Args& a) -> orvo::Error { return addText(w, a, true); }},
      {"add_text_to_end",
       [](const Context&, Work& w, const Args& a) -> orvo::Error { return addText(w, a, false); }},
  };
  return t;
}

// A first argument that reads as the daily limit.
orvo::Error checkLimit(const Args& a) {
  // Finds a bad limit when the rule is compiled, where an evaluation would meet it after it had
  // asked for the count.
  if (auto e = NeedArg(a)) return e;
  auto limit = parseLimit(a[0]);
  return limit ? orvo::Error() : limit.error();
}

orvo::Error checkSmartHost(const Args& a) {
  if (auto e = NeedArg(a)) return e;
  return CheckSmartHost(a[0]);
}

// The actions not listed, reject_external, reject_any and the four allow actions, ignore their
// arguments and need no check.
const ActCheckTable& actChecks() {
  static const ActCheckTable t = {
      {"transform_from_address", CheckRewrite},
      {"transform_to_address", CheckRewrite},
      {"transform_from_address_and_header", CheckRewrite},
      {"transform_to_address_and_header", CheckRewrite},
      {"copy_to", NeedArg},
      {"premoderation", NeedArg},
      {"send_via_smart-host", checkSmartHost},
      {"reject_external_count", checkLimit},
      {"reject_internal_count", checkLimit},
      {"reject_groups", NeedArg},
      {"reject_in_group", NeedArg},
      {"send_response", NeedArg},
      {"add_text_to_start", NeedArg},
      {"add_text_to_end", NeedArg},
  };
  return t;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The notice to the sender of msg, from the daemon of domain.
orvo::Result<std::shared_ptr<QueueMessage>> createResponse(const std::string& domain,
                                                           const QueueMessage& msg,
                                                           const std::string& text) {
  std::string subject = msg.Payload->GetHeader().Get("Subject");
  std::string body = fmt::format("{}\n\nID письма: {}\nТема: {}\nОтправитель: {}\nПолучатель: {}\n",
                                 text, msg.ID, subject, msg.SenderEmail, join(msg.Recipients));
  // The header names the first recipient at most, while the body lists them all.
  std::vector<std::string> to;
  if (!msg.Recipients.empty()) to.push_back(msg.Recipients.front());
  std::string raw = common::helpers::NewSimpleMessage(msg.SenderEmail, to, text, body,
                                                      std::chrono::system_clock::now());
  auto payload = std::make_shared<types::Payload>();
  if (auto e = payload->WriteAll(raw)) return orvo::Fail(trace::Trace(e));
  common::helpers::sets::Set<std::string> rcpts;
  rcpts.Add(msg.SenderEmail);
  auto m =
      queue::message::NewMessage(payload, "127.0.0.1", settings_v2::S.get()->Srv.ServerName.Get(),
                                 "delivery-daemon@" + domain, false, rcpts, {});
  if (!m) return trace::Failure(m);
  return *m;
}

void keepBodyFields(rm::Header& h, const rm::Header& copy) {
  for (std::string_view key : {"Content-Type", "Content-Transfer-Encoding"}) {
    auto values = copy.Values(key);
    // Fields that already agree are left alone, since replacing them would delete and add them
    // again.
    if (values != h.Values(key)) replaceFields(h, key, values);
  }
}

// A random UUID in its usual text form.
std::string uuidText() {
  std::string h = common::helpers::NewHexUUID();
  // Puts dashes into the hex digits in groups of 8, 4, 4, 4 and the remaining 12.
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20));
}

}  // namespace

orvo::Error CompileRule(const Context& ctx, const types::RuleStruct& rule) {
  return rulesCompileRule(ctx, rule, condProc(), actProc(), actChecks());
}

std::string SmartHostForLog(std::string_view smartHost) {
  // Host and port as delivery reads them: never the credentials, also not
  // from a text whose "@" are more than one.
  auto h = TryGetSmartHost(smartHost);
  // A text that can't be parsed is logged as empty rather than as written, since it may hold a
  // password.
  if (!h) return {};
  // Port 0 means none was given, and the host stands alone.
  return h->Port ? fmt::format("{}:{}", h->Host, h->Port) : h->Host;
}

orvo::Result<RulesResult> GlobalRulesProcess(const Context& ctx, const std::string& sid,
                                             const std::string& mailDomain, QueueMessage& info,
                                             const std::string& moderatedMsgSender) {
  // For a message back from moderation the conditions, counts and notices have to see the real
  // author. The change remains in info even if the call fails later.
  if (!moderatedMsgSender.empty()) info.SenderEmail = moderatedMsgSender;
  auto store = mailstorage::GetPlugin<mailstorage::Rules>(mailDomain);
  if (!store) return trace::Failure(store);
  auto rules = (*store)->GetParsedOutgoingGlobalRules(ctx, mailDomain);
  if (!rules) return trace::Failure(rules);

  actionResult st;
  // One entry per recipient, in the order of modifiedRecepients, so both lists share an index for
  // the original recipients.
  for (const auto& r : info.Recipients) st.reject.push_back(rejectData{r, {}});
  st.modifiedRecepients = info.Recipients;
  st.modifiedSender = info.SenderEmail;
  st.moderatedMsgSender = moderatedMsgSender;
  // A copy, so that header actions don't reach the message until it is released, and conditions go
  // on reading the header it arrived with.
  st.modifiedHeaders = info.Payload->GetHeader().Copy();

  Subject subject{info, st.modifiedHeaders};
  for (const auto& rule : *rules) {
    // Has to precede the dereferences of Condition and Action, which may be null.
    if (!RuleUsable(rule)) continue;
    auto pred = rulesProcessConditions(ctx, *rule.Condition, condProc());
    if (!pred) return trace::Failure(pred);
    auto matched = (*pred)(ctx, subject);
    if (!matched) return trace::Failure(matched);
    if (!*matched) continue;
    Work w{st, info, rule.Name};
    if (auto e = rulesProcessActions(ctx, w, *rule.Action, actProc()))
      return orvo::Fail(trace::Trace(e));
    journal::SMTPSessionInfo(
        sid, fmt::format("Applied outgoing rule: {}. Message ID: {}", rule.Name, info.ID));
  }

  bool stays = false;
  for (auto& r : st.reject) {
    // One reason that still says reject blocks the recipient, whatever the others allow. The first
    // one found is the one that is logged.
    auto blocking = std::find_if(r.reject.begin(), r.reject.end(),
                                 [](const auto& kv) { return kv.second.Reject; });
    if (blocking == r.reject.end()) {
      stays = true;
      continue;
    }
    journal::SMTPSessionInfo(
        sid, fmt::format("Recipient blocked by outgoing rules. Recipient: {}, Rule: {}, Reason: "
                         "{}, Message ID: {}",
                         r.rcpt, blocking->second.RuleName, blocking->first, info.ID));
    // An empty address marks this index as blocked for the filter below; the log line above still
    // needed it.
    r.rcpt.clear();
    st.anyActionProcessed = true;
  }

  RulesResult res;
  // The notice is made before the discard check, so a message blocked for every recipient is still
  // answered, and before info changes, so it lists the recipients as they arrived. The pass after
  // moderation sends none.
  if (st.anyActionProcessed && !st.response.empty() && moderatedMsgSender.empty()) {
    auto notice = createResponse(mailDomain, info, st.response);
    if (!notice) return trace::Failure(notice);
    res.response = *notice;
    journal::SMTPSessionInfo(
        sid, fmt::format("Created response by outgoing rules. Response ID: {}, Message ID: {}",
                         res.response->ID, info.ID));
  }
  // Copies don't keep a message alive: once every original recipient is blocked, addresses added
  // by copy_to get nothing either.
  if (!stays) {
    res.discard = true;
    return res;
  }

  std::vector<std::string> rcpts;
  // With a and b as recipients, b blocked and c added by copy_to, index 0 stays, index 1 is empty
  // and skipped, and index 2 lies past st.reject and stays: the result is a, c.
  for (size_t i = 0; i < st.modifiedRecepients.size(); i++)
    if (i >= st.reject.size() || !st.reject[i].rcpt.empty())
      rcpts.push_back(st.modifiedRecepients[i]);

  if (!st.premoderation.empty()) {
    // A held message keeps the header it arrived with, but a single-part
    // body that an add-text action wrote anew in UTF-8 must be read as
    // such: the fields that describe it come from the working copy.
    keepBodyFields(info.Payload->GetHeader(), st.modifiedHeaders);
    // The moderator takes the place of the recipients, and the address and smart host changes of
    // this pass are dropped.
    info.Recipients = {st.premoderation};
    auto q = plugins::smtpqueue::Queue.load();
    if (!q) return orvo::Fail(trace::Trace(queue::message::ErrNoQueue));
    auto number = q->AddModeratedMsg(ctx, info.SenderEmail, st.premoderation);
    if (!number) return trace::Failure(number);
    // Here the field carries the number of the moderation entry as text, such as "42"; on the
    // normal path below it carries the sender's address or nothing.
    res.moderatedMsgSender = std::to_string(*number);
    return res;
  }

  info.Recipients = std::move(rcpts);
  info.SenderEmail = st.modifiedSender;
  // The working header replaces the message's own, so its body fields agree again with a text that
  // add-text wrote.
  info.Payload->GetHeader() = st.modifiedHeaders;
  if (!st.smartHost.empty())
    journal::SMTPSessionInfo(
        sid, fmt::format("Added smarthost from outgoing rules. Smarthost: {}, Message ID: {}",
                         SmartHostForLog(st.smartHost), info.ID));
  res.smartHost = st.smartHost;
  res.moderatedMsgSender = moderatedMsgSender;
  return res;
}

orvo::Error ProcessAndSendMessage(const Context& ctx, QueueMessage& msg) {
  std::string domain = util::tools::SplitEmail(msg.SenderEmail).Domain;
  // The rules belong to the sender's domain, so a message from a foreign domain goes straight to
  // the queue.
  if (mailstorage::DomainIsLocal(domain)) {
    // There is no SMTP session here, so the log lines are tied together by a fresh id. The empty
    // last argument marks a first pass, in which the message may be held.
    auto res = GlobalRulesProcess(ctx, uuidText(), domain, msg, "");
    if (res) {
      // Meta may be null, and the queue entry takes the smart host and the moderation number from
      // it.
      if (!msg.Meta) msg.Meta = std::make_shared<types::MessageMeta>();
      msg.Meta->SmartHost = res->smartHost;
      msg.Meta->ModeratedMsgSender = res->moderatedMsgSender;
    }
    if (!res) return trace::Trace(res.error());
    // The notice is queued ahead of the discard check, because a dropped message may have one too.
    if (res->response)
      if (auto e = queue::message::AddToQueue(ctx, *res->response)) return trace::Trace(e);
    // Dropping a message by rule is a success for the caller: nothing is queued and no error is
    // returned.
    if (res->discard) return {};
  }
  return trace::Trace(queue::message::AddToQueue(ctx, msg));
}

}  // namespace orvo::engines::mail::extensions::rules::outgoing_rules
