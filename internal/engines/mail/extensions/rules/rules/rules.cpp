/*
 * Decides how one delivery is filed by running a list of rules over it. GlobalRulesProcess starts
 * from a fresh state and Process continues the one it is given; both hand their rules to evaluate,
 * which parses the message, lets runRules test and apply them in order, and closes the message.
 * Two tables map condition and action names to functions, and CompileRule checks a rule against
 * the same tables without running it. Conditions read the delivery, while actions write to the
 * shared state through Work. A null box in Work marks a run of the domain's rules.
 */
#include "internal/engines/mail/extensions/rules/rules/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/rawmessage/rfc2047.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/mailutil.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/extensions/rules/rules.h"
#include "internal/engines/mail/extensions/rules/rules/work.h"
#include "internal/engines/mail/extensions/rules/text_search/text_search.h"
#include "internal/engines/mail/queue/message/message.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/imapview/text_parts.h"
#include "internal/types/rule_size.h"

namespace orvo::engines::mail::extensions::rules::rules {

const orvo::Error ErrMessageIsNil = orvo::NewError("message is nil");

namespace {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
namespace mailstorage = plugins::mailstorage;

using Cond = ruleCondFunc<Subject>;
using CondMaker = ruleCondProcessFunc<Subject>;

orvo::Result<Cond> noArgs() { return orvo::Fail(trace::Trace(ErrNoArguments)); }
orvo::Result<Cond> unknownOp() { return orvo::Fail(trace::Trace(ErrUnknownCompareOperator)); }

// ---- conditions ---------------------------------------------------------------

CondMaker addressCond(bool recipient) {
  return [recipient](const Context&, const Args& a) -> orvo::Result<Cond> {
    if (a.size() < 2) return noArgs();
    auto op = ParseCompareOp(a[0]);
    if (!op) return orvo::Fail(op.error());
    // The value is lowered once, at compile time, as CompareAddress expects. It is compared with
    // the delivery item's own recipient or sender, not with the To or From header fields.
    return Cond([recipient, op = *op, value = Lower(a[1])](const Context&,
                                                           const Subject& s) -> orvo::Result<bool> {
      return CompareAddress(op, value, recipient ? s.item.Rcpt : s.item.Sender);
    });
  };
}

orvo::Result<Cond> headerCond(const Context&, const Args& a) {
  if (a.size() < 3) return noArgs();
  std::string field = HeaderFieldName(a[0]);
  if (field.empty()) return orvo::Fail(trace::Trace(ErrUnknownCondition));
  auto op = ParseCompareOp(a[1]);
  if (!op) return orvo::Fail(op.error());
  // The value is kept as written, since CompareHeader lowers it.
  return Cond(
      [field, op = *op, value = a[2]](const Context&, const Subject& s) -> orvo::Result<bool> {
        // Stays empty when the message has no header or no such field; "!" and "!=" then hold.
        // Values are decoded first, so an RFC 2047 encoded subject is compared by its readable
        // text.
        std::vector<std::string> decoded;
        auto header = s.msg.GetHeader();
        if (header)
          for (auto f = header->FieldsByKey(field); f && f->Next();)
            decoded.push_back(common::rawmessage::DecodeRFC2047(f->Value()));
        return CompareHeader(op, value, decoded);
      });
}

orvo::Result<Cond> sizeCond(const Context&, const Args& a) {
  if (a.size() != 2) return noArgs();
  auto size = types::ParseRuleSizeStr(a[1]);
  if (!size) return orvo::Fail(trace::Trace(size.error()));
  const std::string& op = a[0];
  if (op != "<" && op != ">" && op != "=") return unknownOp();
  // The operator is known to be one character here, so op[0] is all of it. "<" and ">" are strict:
  // a body of exactly the given size satisfies "=" alone.
  return Cond([op = op[0], size = *size](const Context&, const Subject& s) -> orvo::Result<bool> {
    auto n = static_cast<std::int64_t>(s.item.Body.size());
    return op == '<' ? n < size : op == '>' ? n > size : n == size;
  });
}

orvo::Result<Cond> spamScoreCond(const Context&, const Args& a) {
  if (a.size() != 2) return noArgs();
  auto score = types::Atoi(a[1]);
  if (!score) return orvo::Fail(score.error());
  const std::string& op = a[0];
  if (op != "=" && op != "<=" && op != ">=") return unknownOp();
  // Unlike in the size condition, the limits are included. The score arrives cut to a whole
  // number, so 4.9 counts as 4 and fails ">=" with 5. A message without a score counts as 0 and
  // satisfies "<=" with 0.
  return Cond([op, want = *score](const Context& ctx, const Subject& s) -> orvo::Result<bool> {
    auto got = headerSpamScoreToInt(ctx, s.msg);
    if (!got) return orvo::Fail(trace::Trace(got.error()));
    return op == "=" ? *got == want : op == "<=" ? *got <= want : *got >= want;
  });
}

orvo::Result<Cond> bodyCond(const Context&, const Args& a) {
  if (a.size() < 2) return noArgs();
  auto contains = ParseBodyOp(a[0]);
  if (!contains) return orvo::Fail(contains.error());
  return Cond([want = *contains, phrase = a[1]](const Context& ctx,
                                                const Subject& s) -> orvo::Result<bool> {
    bool found = false;
    // Parses the item anew and closes that message itself, leaving s.msg open for the conditions
    // and actions still to come.
    auto parsed = ParseMessage(ctx, s.item);
    if (!parsed) {
      journal::Debug(fmt::format("Body condition: message {} cannot be read: {}", s.item.MID,
                                 parsed.error().Text()));
    } else {
      auto texts = types::imapview::MsgDecodedTextParts(ctx, **parsed);
      CloseMessage(**parsed);
      found = std::any_of(texts.begin(), texts.end(),
                          [&](const std::string& t) { return text_search::Match(t, phrase); });
    }
    // An unreadable message leaves found false, so "!" holds for it and "=" does not; the run goes
    // on without an error.
    return found == want;
  });
}

orvo::Result<Cond> dateCond(const Context&, const Args& a) {
  auto d = CompileDate(a);
  if (!d) return orvo::Fail(d.error());
  return Cond([d = *d](const Context&, const Subject&) -> orvo::Result<bool> {
    // The clock at evaluation counts, not a date in the message.
    return d.Holds(std::chrono::system_clock::now());
  });
}

const CondTable<Subject>& condProc() {
  // The keys must be in lower case, because rulesProcessConditions lowers a rule's name before
  // looking it up. The language initialises a local static once, even when the first calls come
  // from several threads.
  static const CondTable<Subject> t = {
      {"all",
       [](const Context&, const Args&) -> orvo::Result<Cond> {
         return Cond([](const Context&, const Subject&) -> orvo::Result<bool> { return true; });
       }},
      {"date", dateCond},
      {"from", addressCond(false)},
      {"to", addressCond(true)},
      {"header", headerCond},
      {"size", sizeCond},
      {"body", bodyCond},
      {"spam_score", spamScoreCond},
  };
  return t;
}

// ---- actions ------------------------------------------------------------------

// The display name of a folder in the log lines.
std::string displayName(const std::string& folder) {
  // INBOX has its own display name in the settings; other names are held in the modified UTF-7 of
  // IMAP and are decoded for reading.
  if (folder == "INBOX") return settings_v2::S->Web.InboxCn.Get();
  return common::helpers::FromImap4Utf7(folder);
}

// The normalised folder of a folder action when it is a target the message
// may go to; none when the action is to do nothing.
orvo::Result<std::optional<std::string>> folderTarget(const Context& ctx, Work& w, const Args& a) {
  if (a.empty()) return orvo::Fail(trace::Trace(ErrNoArguments));
  std::string name;
  std::vector<std::string> targets;
  // A personal rule may name a folder of its mailbox; a domain rule runs without a box and may
  // name only the domain's system folders.
  if (w.box) {
    name = w.box->NormalizeFolderName(a[0]);
    auto all = w.box->Inbox->ListFolders(ctx);
    if (!all) return orvo::Fail(trace::Trace(all.error()));
    targets = std::move(*all);
    // Makes INBOX a valid target whether or not the listing contains it.
    targets.insert(targets.begin(), "INBOX");
  } else {
    name = mailstorage::NormalizeSystemFolderName(a[0]);
    auto p = mailstorage::GetPlugin<mailstorage::Folders>(w.domain);
    if (!p) return orvo::Fail(trace::Trace(p.error()));
    auto sys = (*p)->GetSystemFolders(w.domain);
    if (!sys) return orvo::Fail(trace::Trace(sys.error()));
    targets = std::move(*sys);
  }
  std::string root = mailstorage::GetSharedFolderRoot(ctx, w.domain);
  // The root is encoded first, to compare like with like. The shared root itself is no target,
  // even when it is listed.
  if (!root.empty() && name == common::helpers::ToImap4Utf7(root)) return std::nullopt;
  // A folder that does not exist is no error: the action does nothing, and a rule naming a deleted
  // folder does not make the delivery fail. A failed listing, above, does.
  if (std::find(targets.begin(), targets.end(), name) == targets.end()) return std::nullopt;
  return name;
}

orvo::Error toFolder(const Context& ctx, Work& w, const Args& a) {
  auto f = folderTarget(ctx, w, a);
  if (!f) return trace::Trace(f.error());
  if (!*f) return {};
  // A later to_folder overwrites this, so the last one to run wins.
  w.state.DestDir = **f;
  w.Info(fmt::format("Destination folder changed to \"{}\".", displayName(**f)));
  return {};
}

orvo::Error copyToFolder(const Context& ctx, Work& w, const Args& a) {
  auto f = folderTarget(ctx, w, a);
  if (!f) return trace::Trace(f.error());
  if (!*f) return {};
  auto& copies = w.state.CopyToDir;
  // No copy is added for the destination as it stands at this moment or for a folder already
  // listed: with DestDir "INBOX", a copy to INBOX changes nothing.
  if (**f == w.state.DestDir || std::find(copies.begin(), copies.end(), **f) != copies.end())
    return {};
  copies.push_back(**f);
  w.Info(fmt::format("Copy message to folder \"{}\".", displayName(**f)));
  return {};
}

ruleActProcessFunc<Work> markAs(std::string flag, std::string line) {
  // The flag goes in once; a second rule setting it adds neither a flag nor a log line.
  return [flag, line](const Context&, Work& w, const Args&) -> orvo::Error {
    auto& flags = w.state.AddFlags;
    if (std::find(flags.begin(), flags.end(), flag) != flags.end()) return {};
    flags.push_back(flag);
    w.Info(line);
    return {};
  };
}

const ActTable<Work>& actProc() {
  // An action that cannot run without an argument also needs an entry in actChecks, or CompileRule
  // lets a rule lacking it through.
  static const ActTable<Work> t = {
      {"to_folder", toFolder},
      {"copy_to_folder", copyToFolder},
      {"mark_as_seen", markAs("\\Seen", "Mark message as seen.")},
      {"mark_as_flagged", markAs("\\Flagged", "Mark message as flagged.")},
      {"redirect_to", redirectTo},
      {"copy_to", copyTo},
      {"reply_msg", replyMsg},
      {"reject",
       [](const Context&, Work& w, const Args&) -> orvo::Error {
         // StopProcess is looked at after a rule's whole action list, so actions behind "reject"
         // in the same rule still run, while later rules do not. Set by a domain rule, it also
         // makes Process return before reading the personal rules.
         w.state.Store = false;
         w.state.StopProcess = true;
         w.Info("Message rejected.");
         return {};
       }},
      {"stop",
       [](const Context&, Work& w, const Args&) -> orvo::Error {
         // Store is left as it is, so the message is still filed as decided so far.
         w.state.StopProcess = true;
         w.Info("Process rules finished.");
         return {};
       }},
  };
  return t;
}

// The address a copy or redirection goes to must name a domain.
orvo::Error checkSendTarget(const Args& a) {
  if (auto e = NeedArg(a)) return e;
  if (util::mailnet::SplitEmail(a[0]).Domain.empty()) return trace::Trace(ErrInvalidEmail);
  return {};
}

const ActCheckTable& actChecks() {
  // For folder actions only the presence of a name is checked; whether the folder exists is
  // settled at delivery, by folderTarget.
  static const ActCheckTable t = {
      {"to_folder", NeedArg},       {"copy_to_folder", NeedArg}, {"redirect_to", checkSendTarget},
      {"copy_to", checkSendTarget}, {"reply_msg", NeedArg},
  };
  return t;
}

// Runs the rule list over one delivery; the state is changed in place.
orvo::Error runRules(const Context& ctx, const std::vector<const types::RuleStruct*>& rules,
                     Work& w) {
  Subject subject{w.item, w.msg};
  for (const auto* rule : rules) {
    // Skips null entries too. RuleUsable must come before the lines below, which dereference
    // Condition and Action without a test.
    if (!rule || !RuleUsable(*rule)) continue;
    auto pred = rulesProcessConditions(ctx, *rule->Condition, condProc());
    // One rule that fails to compile ends the run: the rules behind it are not tried, and the
    // callers return the error in place of the state.
    if (!pred) return trace::Trace(pred.error());
    auto matched = (*pred)(ctx, subject);
    if (!matched) return trace::Trace(matched.error());
    if (*matched)
      if (auto e = rulesProcessActions(ctx, w, *rule->Action, actProc())) return trace::Trace(e);
    if (w.state.StopProcess) break;
  }
  return {};
}

// Parses the message, runs the rules, closes the message.
orvo::Error evaluate(const Context& ctx, mbox::MBox* box, const std::string& domain,
                     const types::DeliveryItem& item,
                     const std::vector<const types::RuleStruct*>& rules,
                     types::DeliveryState& state) {
  auto msg = ParseMessage(ctx, item);
  if (!msg) return trace::Trace(msg.error());
  Work w{box, domain, item, **msg, state};
  // The error is held back until the message is closed, so a failed run closes it too.
  auto err = runRules(ctx, rules, w);
  CloseMessage(**msg);
  return err;
}

}  // namespace

orvo::Result<std::shared_ptr<types::ImapMessage>> ParseMessage(const Context& ctx,
                                                               const types::DeliveryItem& item) {
  // Loaded once into a local, so that the pointer tested is the one used. Whoever receives the
  // message has to close it with CloseMessage.
  auto q = plugins::smtpqueue::Queue.load();
  if (!q) return orvo::Fail(trace::Trace(queue::message::ErrNoQueue));
  auto msg = q->GetAsImapMessage(ctx, common::helpers::NewBytesReaderWriter(item.Body));
  if (!msg) return orvo::Fail(trace::Trace(msg.error()));
  // A null message reported without an error becomes one here, which lets callers dereference a
  // successful result without a further test.
  if (!*msg) return orvo::Fail(trace::Trace(ErrMessageIsNil));
  return *msg;
}

void CloseMessage(types::ImapMessage& msg) {
  // A failed close is logged and goes no further; the outcome of the rules stands.
  if (auto e = msg.Close()) journal::Debug(fmt::format("Closing a parsed message: {}", e.Text()));
}

void Work::Info(const std::string& text) const {
  if (box)
    journal::RulesProcessInfo(item.MID, box->Lp, box->Dom, text);
  else
    journal::GlobalRulesProcessInfo(item.MID, item.Rcpt, text);
}

void Work::Warn(const std::string& text) const {
  if (box)
    journal::RulesProcessWarn(item.MID, box->Lp, box->Dom, text);
  else
    journal::GlobalRulesProcessWarn(item.MID, item.Rcpt, text);
}

orvo::Error CompileRule(const Context& ctx, const types::RuleStruct& rule) {
  return rulesCompileRule(ctx, rule, condProc(), actProc(), actChecks());
}

orvo::Result<types::DeliveryState> GlobalRulesProcess(const Context& ctx,
                                                      const std::string& mailDomain,
                                                      const types::DeliveryItem& item) {
  auto p = mailstorage::GetPlugin<mailstorage::Rules>(mailDomain);
  if (!p) return orvo::Fail(trace::Trace(p.error()));
  auto list = (*p)->GetParsedGlobalRules(ctx, mailDomain);
  if (!list) return orvo::Fail(trace::Trace(list.error()));
  types::DeliveryState state = types::NewDeliveryState();
  std::vector<const types::RuleStruct*> rules;
  // The pointers lead into list, which must stay alive and unchanged until evaluate returns. They
  // let the plain values here and the smart pointers in Process take the same path.
  for (const auto& r : *list) rules.push_back(&r);
  if (auto e = evaluate(ctx, nullptr, util::ToLower(mailDomain), item, rules, state))
    return orvo::Fail(trace::Trace(e));
  return state;
}

orvo::Result<types::DeliveryState> Process(const Context& ctx, mbox::MBox& box,
                                           const types::DeliveryItem& item,
                                           types::DeliveryState state) {
  if (state.StopProcess) return state;
  auto list = box.GetParsedRules(ctx);
  if (!list) return orvo::Fail(trace::Trace(list.error()));
  std::vector<const types::RuleStruct*> rules;
  for (const auto& r : *list) rules.push_back(r.get());
  if (auto e = evaluate(ctx, &box, box.Dom, item, rules, state)) return orvo::Fail(trace::Trace(e));
  return state;
}

orvo::Result<std::int64_t> headerSpamScoreToInt(const Context&, types::ImapMessage& msg) {
  std::string name = settings_v2::S->SpamAV.SpamScoreMimeHeader.Get();
  auto header = msg.GetHeader();
  if (name.empty() || !header) return 0;
  std::optional<double> last;
  for (auto f = header->FieldsByKey(name); f && f->Next();) {
    std::string kept;
    // Drops everything but digits, "." and "-": "score=7.3" becomes "7.3".
    for (char c : f->Value())
      if ((c >= '0' && c <= '9') || c == '.' || c == '-') kept += c;
    double v = 0;
    auto [end, ec] = std::from_chars(kept.data(), kept.data() + kept.size(), v);
    // The kept text must be a number to its very end: in "1.2.3" reading stops after "1.2", so it
    // is refused. One such field gives 0 at once, whatever the fields before it said.
    if (kept.empty() || ec != std::errc() || end != kept.data() + kept.size()) {
      journal::Debug(fmt::format("Spam score field {} {} is no number: counted as no score", name,
                                 util::GoQuote(f->Value())));
      return 0;
    }
    last = v;
  }
  if (!last) return 0;
  double t = std::trunc(*last);
  // Casting a double outside the range of int64 is undefined, so such scores are pinned to the
  // limits. The bound of 9.2e18 lies just inside the true limit of about 9.22e18. Ordinary scores
  // pass through: -1.5 was cut to -1 above.
  if (t >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

bool rulesCondDate::Holds(std::chrono::system_clock::time_point now) const {
  // Cutting to whole seconds keeps the day's last second inside it: 23:59:59.7 becomes 23:59:59,
  // which equals end. Uncut, it would lie after end.
  auto s = std::chrono::floor<std::chrono::seconds>(now);
  switch (op) {
    case Op::Equal:
      return s >= start && s <= end;
    case Op::AtOrAfter:
      return s >= start;
    case Op::AtOrBefore:
      return s <= end;
  }
  return false;
}

orvo::Result<rulesCondDate> CompileDate(const std::vector<std::string>& a) {
  if (a.size() != 2) return orvo::Fail(trace::Trace(ErrNoArguments));
  const std::string& text = a[1];
  // Serves the error texts alone; the parsing below is done by hand and does not read it.
  constexpr std::string_view layout = "2006-01-_2";
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return orvo::Fail(trace::Error(fmt::format("parsing time {} as {}: cannot parse {} as {}",
                                               util::GoQuote(text), util::GoQuote(layout),
                                               util::GoQuote(rest), util::GoQuote(elem))));
  };
  auto range = [&](std::string_view what) {
    return orvo::Fail(
        trace::Error(fmt::format("parsing time {}: {} out of range", util::GoQuote(text), what)));
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view v = text;
  if (v.size() < 4 || !std::all_of(v.begin(), v.begin() + 4, digit)) return cannot(v, "2006");
  int year = std::stoi(std::string(v.substr(0, 4)));
  v.remove_prefix(4);
  if (!v.starts_with('-')) return cannot(v, "-");
  v.remove_prefix(1);
  if (v.size() < 2 || !digit(v[0]) || !digit(v[1])) return cannot(v, "01");
  int month = (v[0] - '0') * 10 + (v[1] - '0');
  if (month < 1 || month > 12) return range("month");
  v.remove_prefix(2);
  if (!v.starts_with('-')) return cannot(v, "-");
  v.remove_prefix(1);
  // Taken before the space is dropped, so that the error quotes the day with its space.
  std::string_view dayText = v;
  if (v.starts_with(' ')) v.remove_prefix(1);
  if (v.empty() || !digit(v[0])) return cannot(dayText, "_2");
  int day = v[0] - '0';
  v.remove_prefix(1);
  // The second digit is optional: "2024-05-7", "2024-05- 7" and "2024-05-07" all give 7. A third
  // digit stays in v and is reported as extra text.
  if (!v.empty() && digit(v[0])) {
    day = day * 10 + (v[0] - '0');
    v.remove_prefix(1);
  }
  if (day < 1 || day > 31) return range("day");
  if (!v.empty())
    return orvo::Fail(trace::Error(
        fmt::format("parsing time {}: extra text: {}", util::GoQuote(text), util::GoQuote(v))));
  using namespace std::chrono;
  // The types are written with their namespace because the local variables year, month and day
  // hide the short names.
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Catches a day its month does not have: 2023-02-29 is refused, 2024-02-29 passes.
  if (!ymd.ok()) return range("day");
  rulesCondDate d;
  d.start = sys_days(ymd);
  // 24 * 3600 - 1 seconds after midnight, the last second of the day. Holds counts it as part of
  // the day.
  d.end = d.start + seconds(86399);
  const std::string& op = a[0];
  if (op == "=")
    d.op = rulesCondDate::Op::Equal;
  else if (op == ">=")
    d.op = rulesCondDate::Op::AtOrAfter;
  else if (op == "<=")
    d.op = rulesCondDate::Op::AtOrBefore;
  else
    return orvo::Fail(trace::Trace(ErrUnknownCompareOperator));
  return d;
}

}  // namespace orvo::engines::mail::extensions::rules::rules
