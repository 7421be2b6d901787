// The incoming rules on messages queued through the queue entry and read
// back as the queue's rows: the conditions, the delivery state the domain's
// and the mailbox's rules leave, and the message stored by the mailbox
// layer, read back with imaplib over the IMAP server.
#include "internal/engines/mail/extensions/rules/rules/rules.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/mailutil.h"
#include "internal/engines/mail/extensions/notify/test_support.h"
#include "internal/engines/mail/imap/engine.h"
#include "internal/plugins/mailstorage/iface.h"
#include "tests/testsupport/net.h"
#include "tests/testsupport/python.h"

namespace orvo::engines::mail::extensions::rules::rules {
namespace {

namespace trace = common::trace;
namespace util = common::util;
using settings_v2::S;
using Items = std::vector<std::string>;

// Strips the trace wrapping from an error, so the tests can compare the exact message a rule
// failed with and not the path it was returned through.
std::string Text(const orvo::Error& e) { return trace::UnTrace(e).Text(); }

// One rule as JSON.
std::string Rule(const std::string& cond, const std::string& act, const std::string& op = "and",
                 bool disabled = false) {
  // cond and act go in unquoted, so they must already be JSON arrays of arrays; the doubled braces
  // are fmt's escapes for literal ones. Rule("[]", R"([["stop"]])") gives Conditions [] and
  // Actions [["stop"]]. An empty condition list counts as a match, which most of the action tests
  // below rely on.
  return fmt::format(R"({{"Name":"r","Disabled":{},"Condition":{{"Op":"{}","Conditions":{}}},)"
                     R"("Action":{{"Actions":{}}}}})",
                     disabled ? "true" : "false", op, cond, act);
}
// Joins finished rule objects into the JSON array that both rule setters parse. No rules give
// "[]", the same text the tables write by hand for an empty set.
std::string List(const Items& rules) {
  return "[" + fmt::format("{}", fmt::join(rules, ",")) + "]";
}

// Pads month and day to two digits, the form the date condition reads: a month of one digit is
// rejected there, so an unpadded March would turn a comparison into a parse error.
std::string Day(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// The fixture of the tests that need a mail domain. Rules are saved through the same storage that
// the evaluation reads, messages go through the queue to become delivery items, and the IMAP
// server is started only by the tests that look at stored mail. The context, the queue and the
// user helpers come from MailDomain.
class IncomingRules : public notify::testing::MailDomain {
 protected:
  void SetUp() override {
    MailDomain::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be checked
    // here before settings and users are touched on a half-built domain.
    if (HasFatalFailure()) return;
    // Must be the field name WithSpam writes; the spam_score condition finds its value through
    // this setting.
    S->SpamAV.SpamScoreMimeHeader.Set("X-Spam-Score");
    // The display name of INBOX, which the log test expects in place of the folder's real name.
    S->Web.InboxCn.Set("Входящие");
    AddUser("u@example.org");
    AddUser("v@example.org");
  }
  void TearDown() override {
    // The engine exists only after StartImap. Its context is cancelled first, because WaitExit
    // waits for the engine to end, and both come before the base class takes the domain down.
    if (engine) {
      imapCancel();
      engine->WaitExit();
    }
    MailDomain::TearDown();
  }

  // Replaces the domain's whole rule set, so a test can call it again for each case without rules
  // left from the one before. The codec and the storage return an error that converts to true,
  // hence ASSERT_FALSE for success. A failure here ends only this helper and not the calling test.
  void SetDomainRules(const std::string& json) {
    std::vector<types::RuleStruct> list;
    ASSERT_FALSE(common::jsoncodec::Unmarshal(json, list)) << json;
    ASSERT_FALSE(mailStorage->SaveGlobalRules(ctx, "example.org", list));
  }
  // Saves through a mailbox handle of its own and closes it again, so the evaluation later opens
  // the mailbox separately and works from what was stored. The list holds shared pointers, unlike
  // the domain's list of plain values.
  void SetMailboxRules(const std::string& address, const std::string& json) {
    std::vector<std::shared_ptr<types::RuleStruct>> list;
    ASSERT_FALSE(common::jsoncodec::Unmarshal(json, list)) << json;
    auto box = Box(address);
    ASSERT_FALSE(box->SaveRules(ctx, list));
    ASSERT_FALSE(box->Close(ctx));
  }
  // Opens a mailbox that the caller has to close. The check is an EXPECT because an ASSERT cannot
  // be used in a function that returns a value.
  std::shared_ptr<mbox::MBox> Box(const std::string& address) {
    auto m = mbox::NewMBox(ctx, address);
    EXPECT_TRUE(m) << m.error().Text();
    return *m;
  }

  // The deliveries of a message queued from sender to the recipients: the
  // rows claimed as a queue run claims them, with their stored bytes, in
  // recipient order.
  std::vector<types::DeliveryItem> Deliveries(const std::string& text, const Items& rcpts,
                                              const std::string& sender = "a@remote.example") {
    Queue(text, sender, rcpts);
    auto rows = q.plugin->GetQueueItems(ctx);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<types::DeliveryItem> out;
    for (const auto& r : *rows) {
      // The body is read back from the queue's storage and not taken from the text argument, so it
      // includes the fields the queue put on top. The size conditions depend on that.
      auto rw = q.plugin->GetQueueItemReaderWriter(ctx, r.QId);
      EXPECT_TRUE(rw && *rw);
      types::DeliveryItem item;
      item.MID = r.MessageId;
      item.Helo = r.Helo;
      item.IP = r.Ip;
      item.Sender = r.SenderEmail;
      item.Rcpt = r.RcptEmail;
      item.Body = (*rw)->ReadAll().value();
      item.Meta = r.Meta;
      out.push_back(std::move(item));
      // The row is removed once it is copied, so the next call in the same test claims only the
      // message it queued itself.
      EXPECT_FALSE(q.plugin->DeleteQueueItem(ctx, r.QId));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Rcpt < b.Rcpt; });
    return out;
  }
  types::DeliveryItem Delivery(const std::string& text, const std::string& rcpt = "u@example.org") {
    // A single recipient must give a single row. On a mismatch the test is marked as failed, and
    // an empty item is returned rather than an element that does not exist.
    auto d = Deliveries(text, {rcpt});
    EXPECT_EQ(d.size(), 1u);
    return d.empty() ? types::DeliveryItem{} : d[0];
  }

  // Whether a domain rule of the condition matched the delivery, or the
  // evaluation's error.
  std::string Matches(const std::string& cond, const types::DeliveryItem& item) {
    // The flag serves as a probe: the rule's one action adds \Flagged, so the flag list shows
    // whether the condition held. This overwrites the domain's rules, and "false" covers any flag
    // list other than exactly that one flag.
    SetDomainRules(List({Rule("[" + cond + "]", R"([["mark_as_flagged"]])")}));
    auto st = GlobalRulesProcess(ctx, "example.org", item);
    if (!st) return "error: " + Text(st.error());
    return st->AddFlags == Items{"\\Flagged"} ? "true" : "false";
  }

  // The domain's rules, the mailbox's rules, then the mailbox layer.
  orvo::Result<types::DeliveryState> DeliverWithRules(const types::DeliveryItem& item) {
    // The state the domain's rules leave is handed on to the mailbox's rules, whose result goes to
    // the mailbox layer. An error from the domain's rules returns before the mailbox is opened. A
    // domain "stop" is not handled here: Process is called all the same and has to honour the
    // state itself.
    auto st = GlobalRulesProcess(ctx, "example.org", item);
    if (!st) return st;
    auto box = Box(item.Rcpt);
    auto after = Process(ctx, *box, item, *st);
    // Deliver runs even when the state says not to store, so the tests also cover the mailbox
    // layer obeying that. Its error replaces the state, and the caller sees one result for the
    // whole chain.
    if (after)
      if (auto e = box->Deliver(ctx, item, *after)) after = orvo::Fail(e);
    std::ignore = box->Close(ctx);
    return after;
  }

  void StartImap() {
    // The port is reserved before the settings name it, and the settings are written before Load,
    // which starts the engine with them. The cancel function is kept because TearDown needs it to
    // end the engine.
    held = std::make_unique<testsupport::HeldPort>();
    int port = held->port();
    S->IMAP.ListenIP.Set("127.0.0.1");
    S->IMAP.PlainListenPort.Set(port);
    S->IMAP.MaxClients.Set(20);
    imapPort = port;
    engine = std::make_unique<imap::Engine>();
    auto [c, cancel] = common::WithCancel(root);
    imapCancel = cancel;
    ASSERT_FALSE(engine->Load(c));
  }
  // "folder: (flags) (flags)" of each folder of the mailbox, through imaplib
  // logged in with the directory's password.
  std::string ReadBack(const std::string& address, const Items& folders) {
    std::string list;
    // Each name becomes a Python string literal with a trailing comma, which a Python list
    // accepts. Names outside ASCII have to arrive in IMAP's modified UTF-7, as the callers pass
    // them.
    for (const auto& f : folders) list += "\"" + f + "\",";
    // The script tries to connect up to 100 times, 0.1 s apart, since the server may not accept at
    // once. Folders are opened read-only so that reading changes no flags; \Recent is dropped and
    // the rest sorted to keep the output stable. One unflagged message prints "INBOX: ()", two
    // print "INBOX: () ()", an empty folder "INBOX:" and a folder that cannot be selected "INBOX:
    // none".
    return testsupport::RunPython(fmt::format(R"PY(
import imaplib, re, time
for _ in range(100):
    try:
        m = imaplib.IMAP4("127.0.0.1", {}, timeout=60)
        break
    except OSError:
        time.sleep(0.1)
m.login("{}", "pw")
for f in [{}]:
    typ, data = m.select('"' + f + '"', readonly=True)
    if typ != "OK":
        print(f + ": none")
        continue
    if int(data[0]) == 0:
        print(f + ":")
        continue
    typ, data = m.fetch("1:*", "(FLAGS)")
    flags = [sorted(x.decode() for x in imaplib.ParseFlags(d) if x != b"\\Recent") for d in data]
    print(f + ":" + "".join(" (" + " ".join(l) + ")" for l in flags))
m.logout()
)PY",
                                              imapPort, address, list));
  }

  // Null until StartImap runs, which is how TearDown knows whether there is a server to stop.
  std::unique_ptr<imap::Engine> engine;
  std::unique_ptr<testsupport::HeldPort> held;  // the port, kept from other tests
  common::CancelFunc imapCancel;
  int imapPort = 0;
};

// The To field names both recipients, which separates the "to" condition, looking at one
// delivery's recipient, from the "header" condition, looking at the field. The subject is an
// encoded word, so a comparison with readable text holds only after decoding.
constexpr const char* kPlain =
    "From: A <a@remote.example>\r\nTo: u@example.org, v@example.org\r\n"
    "Subject: =?utf-8?B?0JrQstCw0YDRgtCw0LvRjNC90YvQuSDQvtGC0YfRkdGC?=\r\n"
    "\r\nHello there, the quarterly report.\r\n";

// The HTML part is in base64, so its words are found only if the transfer encoding is undone. The
// last part is text/plain like the first and differs by its attachment disposition, which alone
// must keep it out of the body search.
constexpr const char* kParts =
    "From: a@remote.example\r\nTo: u@example.org\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain words here\r\n"
    "--b\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "PHA+aHRtbCBvbmx5IHBocmFzZTwvcD4=\r\n"
    "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\n"
    "secret attachment words\r\n--b--\r\n";

// Writes one score field per value, in the order given, so that the case with several fields can
// tell which one counts. An empty list leaves the field out altogether.
std::string WithSpam(const Items& values) {
  std::string h = "From: a@remote.example\r\nTo: u@example.org\r\nSubject: spam\r\n";
  for (const auto& v : values) h += "X-Spam-Score: " + v + "\r\n";
  return h + "\r\nbuy\r\n";
}

TEST_F(IncomingRules, Conditions) {
  auto plain = Deliveries(kPlain, {"u@example.org", "v@example.org"});
  ASSERT_EQ(plain.size(), 2u);
  const auto& u = plain[0];
  const auto& v = plain[1];
  auto parts = Delivery(kParts);
  // 10,200 bytes as sent; the Received field the queue put on top makes
  // the delivered message larger than 10 KiB.
  std::string big = "From: a@remote.example\r\nSubject: big\r\n\r\n";
  // The 2 is the closing CRLF. At 10200 bytes the text stays under 10 * 1024 = 10240, so the size
  // exceeds 10 KiB only if the fields added by the queue are counted.
  big += std::string(10200 - big.size() - 2, 'x') + "\r\n";
  ASSERT_EQ(big.size(), 10200u);
  auto large = Delivery(big);
  // Guards the premise of the size cases: if the queue added fewer than 41 bytes, the ">"
  // comparison with 10k would no longer show what it is meant to.
  ASSERT_GT(large.Body.size(), 10240u);
  // The exact size depends on what the queue wrote, so the limits are taken from the delivered
  // body. They pin the strict comparisons: a size of n is greater than n - 1, equal to n and not
  // less than n.
  const std::string n = std::to_string(large.Body.size());
  const std::string nMinus1 = std::to_string(large.Body.size() - 1);

  // The system clock counts in UTC, so flooring to days gives the UTC day, the same day the date
  // condition compares with.
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::string tomorrow = Day(today + std::chrono::days(1));
  const std::string yesterday = Day(today - std::chrono::days(1));

  // The items are pointers into the deliveries queued above, so many conditions share one message.
  // The wanted text is what Matches returns: "true", "false" or "error: " and the message.
  struct Case {
    const types::DeliveryItem* item;
    std::string cond;
    std::string want;
  } cases[] = {
      {&u, R"(["all"])", "true"},
      {&u, R"(["ALL"])", "true"},
      {&u, R"(["nonsense"])", "error: unknown rule condition \"nonsense\""},
      // "to" is this delivery's recipient only, never the message's others.
      {&u, R"(["to", "==", "v@example.org"])", "false"},
      {&v, R"(["to", "==", "v@example.org"])", "true"},
      {&u, R"(["to", "!=", "v@example.org"])", "true"},
      {&u, R"(["to", "=="])", "error: no arguments"},
      {&u, R"(["from", "==", "A@Remote.Example"])", "true"},
      {&u, R"(["from", "^", "b"])", "false"},
      // header: the four keys in any case, encoded words decoded.
      {&u, R"(["header", "cc", "!", "x"])", "true"},
      {&u, R"(["header", "CC", "=", "x"])", "false"},
      {&u, R"(["header", "Subject", "=", "КВАРТАЛЬНЫЙ"])", "true"},
      {&u, R"(["header", "to", "$", "v@example.org"])", "true"},
      {&u, R"(["header", "reply-to", "=", "x"])", "error: unknown condition"},
      {&u, R"(["header", "to", "="])", "error: no arguments"},
      {&u, R"(["header", "to", "=~", "x"])", "error: unknown compare operator"},
      // size: the bytes delivered, the queue's own lines counted.
      {&large, R"(["size", ">", "10k"])", "true"},
      {&large, R"(["size", "<", "10K"])", "false"},
      {&large, R"(["size", "=", ")" + n + R"("])", "true"},
      {&large, R"(["size", ">", ")" + nMinus1 + R"("])", "true"},
      {&large, R"(["size", "<", ")" + n + R"("])", "false"},
      {&large, R"(["size", "<", "2M"])", "true"},
      {&u, R"(["size", ">", "2k"])", "false"},
      {&large, R"(["size", ">", "500"])", "true"},
      {&u, R"(["size", "<", "k"])", "error: strconv.Atoi: parsing \"\": invalid syntax"},
      {&u, R"(["size", "<", "1.5m"])", "error: strconv.Atoi: parsing \"1.5\": invalid syntax"},
      // The size is read before the operator.
      {&u, R"(["size", "<=", "x"])", "error: strconv.Atoi: parsing \"x\": invalid syntax"},
      {&u, R"(["size", "<=", "1"])", "error: unknown compare operator"},
      {&u, R"(["size", "<"])", "error: no arguments"},
      {&u, R"(["size", "<", "1", "2"])", "error: no arguments"},
      // date: the day the rule runs, in UTC.
      {&u, R"(["date", "=", ")" + Day(today) + R"("])", "true"},
      {&u, R"(["date", ">=", ")" + tomorrow + R"("])", "false"},
      {&u, R"(["date", "<=", ")" + yesterday + R"("])", "false"},
      {&u, R"(["date", ">=", ")" + yesterday + R"("])", "true"},
      {&u, R"(["date", "=", "2024-5-07"])",
       "error: parsing time \"2024-5-07\" as \"2006-01-_2\": cannot parse \"5-07\" as \"01\""},
      {&u, R"(["date", "<", "2024-05-07"])", "error: unknown compare operator"},
      {&u, R"(["date", "="])", "error: no arguments"},
      // body: the text parts one level down, attachments left out.
      {&parts, R"(["body", "=", "html only phrase"])", "true"},
      {&parts, R"(["body", "=", "plain words"])", "true"},
      {&parts, R"(["body", "=", "attachment words"])", "false"},
      {&parts, R"(["body", "!", "attachment words"])", "true"},
      {&u, R"(["body", "=", "QUARTERLY report"])", "true"},
      {&u, R"(["body", "==", "report"])", "error: unknown compare operator"},
  };
  for (const auto& c : cases) EXPECT_EQ(Matches(c.cond, *c.item), c.want) << c.cond;
}

// The score is cut to a whole number toward zero before it is compared: 5.9 equals 5 and is not >=
// 6, and -0.5 equals 0. A missing field counts as 0. The rule's own operand is stricter and must
// be a whole number, so "5.0" there is an error, while an unreadable field in the message is not.
TEST_F(IncomingRules, SpamScore) {
  struct Case {
    Items fields;
    std::string cond;
    std::string want;
  } cases[] = {
      {{}, R"(["spam_score", "=", "0"])", "true"},
      {{"5.3 (+++++)"}, R"(["spam_score", "=", "5"])", "true"},
      {{"5.9"}, R"(["spam_score", "=", "5"])", "true"},
      {{"5.9"}, R"(["spam_score", ">=", "6"])", "false"},
      {{"-0.5"}, R"(["spam_score", "=", "0"])", "true"},
      {{"-7"}, R"(["spam_score", "<=", "-7"])", "true"},
      // The last field counts.
      {{"9", "2.5"}, R"(["spam_score", "=", "2"])", "true"},
      // Two numbers with letters between: their digits joined.
      {{"5 of 10"}, R"(["spam_score", "=", "510"])", "true"},
      // What does not read as a number is no score, not a failed delivery.
      {{"5.3 required 5.0"}, R"(["spam_score", "=", "0"])", "true"},
      {{"high"}, R"(["spam_score", ">=", "1"])", "false"},
      {{"high"}, R"(["spam_score", "<=", "0"])", "true"},
      {{"5"}, R"(["spam_score", "<", "5"])", "error: unknown compare operator"},
      {{"5"},
       R"(["spam_score", "=", "5.0"])",
       "error: strconv.Atoi: parsing \"5.0\": invalid syntax"},
      {{"5"}, R"(["spam_score", "="])", "error: no arguments"},
  };
  for (const auto& c : cases) {
    // The score is part of the message, so every case queues and claims a message of its own.
    auto item = Delivery(WithSpam(c.fields));
    EXPECT_EQ(Matches(c.cond, item), c.want)
        << fmt::format("{}", fmt::join(c.fields, "|")) << " " << c.cond;
  }
  // The field's name is read at every evaluation.
  auto item = Delivery(WithSpam({"8"}));
  // The message still carries a score of 8 under the old name. Once the setting names another
  // field, that one is missing and the score reads as 0, which would fail if the name had been
  // remembered from an earlier evaluation.
  S->SpamAV.SpamScoreMimeHeader.Set("X-Other-Score");
  EXPECT_EQ(Matches(R"(["spam_score", "=", "0"])", item), "true");
}

// Needs no mail domain: the condition is compiled directly and asked about chosen moments, so the
// edges of a day can be tested without depending on the clock.
TEST(IncomingRulesDate, TheDayRunsFromMidnightToTheLastSecondInUTC) {
  using namespace std::chrono;
  // Midnight at the start of the day. A day has 86400 seconds, so day + 86399 s is 23:59:59 and
  // still inside, while day + 86400 s is the next midnight and outside.
  const sys_seconds day = sys_days(year(2031) / 3 / 7);
  struct Case {
    std::string op, date;
    sys_seconds now;
    bool want;
  } cases[] = {
      {">=", "2031-03-07", day - seconds(1), false},
      {">=", "2031-03-07", day, true},
      {"<=", "2031-03-07", day + seconds(86399), true},
      {"<=", "2031-03-07", day + seconds(86400), false},
      {"=", "2031-03-07", day - seconds(1), false},
      {"=", "2031-03-07", day, true},
      {"=", "2031-03-07", day + seconds(86399), true},
      {"=", "2031-03-07", day + seconds(86400), false},
      // A one-digit day reads, also after one space.
      {"=", "2031-03-7", day + hours(12), true},
      {"=", "2031-03- 7", day + hours(12), true},
  };
  for (const auto& c : cases) {
    auto d = CompileDate({c.op, c.date});
    ASSERT_TRUE(d) << c.date << ": " << d.error().Text();
    // Fractions of a second do not count.
    EXPECT_EQ(d->Holds(c.now + milliseconds(999)), c.want) << c.op << " " << c.date;
  }
  // Each text fails at another point: the month's width, the year, the separator, the month's
  // range, the day's range, trailing text and no text at all. The whole message is compared,
  // including the part of the layout that could not be read.
  struct Bad {
    std::string date, err;
  } bad[] = {
      {"2031-3-07", R"(parsing time "2031-3-07" as "2006-01-_2": cannot parse "3-07" as "01")"},
      {"31-03-07", R"(parsing time "31-03-07" as "2006-01-_2": cannot parse "31-03-07" as "2006")"},
      {"2031/03/07", R"(parsing time "2031/03/07" as "2006-01-_2": cannot parse "/03/07" as "-")"},
      {"2031-13-01", R"(parsing time "2031-13-01": month out of range)"},
      {"2031-02-30", R"(parsing time "2031-02-30": day out of range)"},
      {"2031-03-07x", R"(parsing time "2031-03-07x": extra text: "x")"},
      {"", R"(parsing time "" as "2006-01-_2": cannot parse "" as "2006")"},
  };
  for (const auto& b : bad) {
    auto d = CompileDate({"=", b.date});
    ASSERT_FALSE(d) << b.date;
    EXPECT_EQ(Text(d.error()), b.err);
  }
}

// The state table on real mailboxes: what the rules decided, and what the
// mailbox layer stored where, read back with imaplib.
TEST_F(IncomingRules, DeliveryStates) {
  // Rules and IMAP both name folders in modified UTF-7, so the same string serves as rule
  // argument, expected state and folder to read.
  const std::string junk = common::helpers::ToImap4Utf7("Спам");
  const std::string root =
      common::helpers::ToImap4Utf7(plugins::mailstorage::GetSharedFolderRoot(ctx, "example.org"));
  // An empty root would turn the "ignored targets" case into a test of an empty folder name.
  ASSERT_FALSE(root.empty());
  // The middle columns are the state after both rule sets; imap is what storage made of it. In
  // "copies and flags twice" the domain adds junk and \Seen. The mailbox then adds "Work", written
  // ".Work." at first, and \Flagged. The second "Work", the second \Seen and the second junk are
  // duplicates, and "inbox" is already the destination. That leaves copies {junk, Work} in order
  // of first use, and the stored copies carry the same flags as the original.
  struct Case {
    std::string name, domainRules, boxRules;
    std::string dest;
    Items copies, flags;
    // store and dest are independent: in "reject then to_folder" the destination still changes to
    // the junk folder although nothing is stored.
    bool store, stop;
    Items imap;  // the folders INBOX, Work, the junk folder as imaplib reads them
  } cases[] = {
      {"no rules", "[]", "[]", "INBOX", {}, {}, true, false, {"INBOX: ()", "Work:", junk + ":"}},
      // A domain "stop": the mailbox's rules are not even read (a kind
      // they hold would fail the delivery).
      {"domain stop",
       List({Rule("[]", R"([["stop"]])")}),
       List({Rule(R"([["nonsense"]])", R"([["to_folder", "Work"]])")}),
       "INBOX",
       {},
       {},
       true,
       true,
       {"INBOX: ()", "Work:", junk + ":"}},
      // A disabled rule holding "stop" has no effect.
      {"disabled stop",
       List({Rule("[]", R"([["stop"]])", "and", true)}),
       List({Rule("[]", R"([["to_folder", "Work"]])")}),
       "Work",
       {},
       {},
       true,
       false,
       {"INBOX:", "Work: ()", junk + ":"}},
      // reject and to_folder in one rule: both run, nothing is stored.
      {"reject then to_folder",
       List({Rule("[]", R"([["reject"], ["to_folder", ")" + junk + R"("]])")}),
       "[]",
       junk,
       {},
       {},
       false,
       true,
       {"INBOX:", "Work:", junk + ":"}},
      // The domain files into its default folder, the mailbox's rule wins.
      {"domain then mailbox folder",
       List({Rule("[]", R"([["to_folder", ")" + junk + R"("]])")}),
       List({Rule("[]", R"([["to_folder", "Work"]])")}),
       "Work",
       {},
       {},
       true,
       false,
       {"INBOX:", "Work: ()", junk + ":"}},
      {"domain default folder",
       List({Rule("[]", R"([["to_folder", ")" + junk + R"("]])")}),
       "[]",
       junk,
       {},
       {},
       true,
       false,
       {"INBOX:", "Work:", junk + ": ()"}},
      // Ignored: a folder of one mailbox in a domain rule, a folder that
      // does not exist, the shared-folder root.
      {"ignored targets",
       List({Rule("[]", R"([["to_folder", "Work"], ["to_folder", "Nope"], ["to_folder", ")" + root +
                            R"("]])")}),
       List({Rule("[]", R"([["to_folder", "Nope"], ["copy_to_folder", ")" + root +
                            R"("], ["to_folder", ")" + root + R"("]])")}),
       "INBOX",
       {},
       {},
       true,
       false,
       {"INBOX: ()", "Work:", junk + ":"}},
      // Twice the same copy and flag; a copy to the destination is none.
      {"copies and flags twice",
       List({Rule("[]", R"([["copy_to_folder", ")" + junk + R"("], ["mark_as_seen"]])")}),
       List({Rule("[]", R"([["copy_to_folder", ".Work."], ["copy_to_folder", "Work"],)"
                        R"( ["copy_to_folder", "inbox"], ["mark_as_seen"], ["MARK_AS_FLAGGED"]])"),
             Rule("[]", R"([["mark_as_seen"], ["copy_to_folder", ")" + junk + R"("]])")}),
       "INBOX",
       {junk, "Work"},
       {"\\Seen", "\\Flagged"},
       true,
       false,
       {"INBOX: (\\Flagged \\Seen)", "Work: (\\Flagged \\Seen)", junk + ": (\\Flagged \\Seen)"}},
      // A copy first, then the same folder as the destination: stored twice.
      {"copy then to_folder",
       "[]",
       List({Rule("[]", R"([["copy_to_folder", "Work"], ["to_folder", "Work"]])")}),
       "Work",
       {"Work"},
       {},
       true,
       false,
       {"INBOX:", "Work: () ()", junk + ":"}},
      // "stop" in a mailbox rule ends the mailbox's rules.
      {"mailbox stop",
       "[]",
       List({Rule("[]", R"([["stop"]])"), Rule("[]", R"([["to_folder", "Work"]])")}),
       "INBOX",
       {},
       {},
       true,
       true,
       {"INBOX: ()", "Work:", junk + ":"}},
      // Conditions that do not hold leave the state alone.
      {"no match",
       List({Rule(R"([["from", "==", "x@y"]])", R"([["reject"]])")}),
       List({Rule(R"([["to", "==", "x@y"], ["all"]])", R"([["to_folder", "Work"]])", "AND")}),
       "INBOX",
       {},
       {},
       true,
       false,
       {"INBOX: ()", "Work:", junk + ":"}},
  };
  StartImap();
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mailbox per case (box0, box1 and so on) starts with empty folders, so what is read
    // back can only come from that case's delivery.
    std::string address = fmt::format("box{}@example.org", i++);
    AddUser(address);
    auto box = Box(address);
    // A rule's target that does not exist is ignored, so Work has to be there before the rules
    // run. The junk folder is not created here; the expected output relies on a new mailbox having
    // it.
    ASSERT_FALSE(box->AddFolder(ctx, "Work"));
    ASSERT_FALSE(box->Close(ctx));
    // Set anew even when the case has no domain rules, because the domain is shared and would
    // otherwise still hold those of the previous case.
    SetDomainRules(c.domainRules);
    SetMailboxRules(address, c.boxRules);
    auto item = Delivery(kPlain, address);
    auto st = DeliverWithRules(item);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(st->DestDir, c.dest);
    EXPECT_EQ(st->CopyToDir, c.copies);
    EXPECT_EQ(st->AddFlags, c.flags);
    EXPECT_EQ(st->Store, c.store);
    EXPECT_FALSE(st->Redirected);
    EXPECT_EQ(st->StopProcess, c.stop);
    // The script prints one line per folder in the order asked, so the expected lines must follow
    // the order INBOX, Work, junk.
    std::string want;
    for (const auto& l : c.imap) want += l + "\n";
    EXPECT_EQ(ReadBack(address, {"INBOX", "Work", junk}), want);
  }
}

// A rule that cannot be evaluated gives an error instead of a state, so DeliverWithRules does not
// reach the mailbox layer. The cases place the fault in the domain's or the mailbox's rules, and
// in an action, its arguments or the operator that joins conditions.
TEST_F(IncomingRules, FailuresEndTheAttempt) {
  auto item = Delivery(kPlain);
  struct Case {
    std::string domainRules, boxRules, err;
  } cases[] = {
      {List({Rule("[]", R"([["to_folder"]])")}), "[]", "no arguments"},
      {"[]", List({Rule("[]", R"([["copy_to_folder"]])")}), "no arguments"},
      {List({Rule("[]", R"([["explode"]])")}), "[]", "unknown rule action \"explode\""},
      {"[]", List({Rule("[]", R"([["all"]])", "xor")}), "unknown rule condition operation \"xor\""},
  };
  for (const auto& c : cases) {
    SetDomainRules(c.domainRules);
    SetMailboxRules("u@example.org", c.boxRules);
    // The same item serves every case: evaluating takes nothing from it, and the failures leave
    // nothing stored.
    auto st = DeliverWithRules(item);
    ASSERT_FALSE(st) << c.domainRules << c.boxRules;
    EXPECT_EQ(Text(st.error()), c.err);
  }
  // A domain without mail storage.
  auto st = GlobalRulesProcess(ctx, "nowhere.example", item);
  ASSERT_FALSE(st);
  // Only the beginning of the message is compared; what follows it is left open.
  EXPECT_TRUE(Text(st.error()).starts_with("no mailstorage for this domain")) << Text(st.error());
  // No queue to parse the message with.
  SetDomainRules("[]");
  // The rule list is empty here, so the error shows that the queue is needed even when there is no
  // rule to evaluate.
  plugins::smtpqueue::Queue.store(nullptr);
  st = GlobalRulesProcess(ctx, "example.org", item);
  ASSERT_FALSE(st);
  EXPECT_EQ(Text(st.error()), "no smtp queue is open");
  // The pointer is shared by the whole program and has to be set back for whatever uses the queue
  // after this point.
  plugins::smtpqueue::Queue.store(q.plugin);
}

TEST_F(IncomingRules, LogLinesNameTheMailboxOrTheRecipient) {
  auto item = Delivery(kPlain);
  SetDomainRules(List({Rule("[]", R"([["to_folder", "INBOX"], ["mark_as_seen"]])")}));
  SetMailboxRules("u@example.org", List({Rule("[]", R"([["to_folder", "Work"], ["reject"]])")}));
  auto box = Box("u@example.org");
  // Without the folder the mailbox's to_folder would be ignored, and its log line would be
  // missing. This is done before the capture starts, which keeps the output of the setup out of
  // the comparison.
  ASSERT_FALSE(box->AddFolder(ctx, "Work"));
  ::testing::internal::CaptureStdout();
  auto st = GlobalRulesProcess(ctx, "example.org", item);
  ASSERT_TRUE(st);
  ASSERT_TRUE(Process(ctx, *box, item, *st));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::ignore = box->Close(ctx);
  const std::string g = "[Global rules process MID=" + item.MID + "] (u@example.org) ";
  const std::string r = "[Rules process MID=" + item.MID + "] (u@example.org) ";
  // The whole output is compared, so an extra line or another order fails as well. INBOX appears
  // under its configured display name, Work under its own. Setting the destination to INBOX is
  // logged although mail goes there by default.
  EXPECT_EQ(out, g + "Destination folder changed to \"Входящие\".\n" + g +
                     "Mark message as seen.\n" + r + "Destination folder changed to \"Work\".\n" +
                     r + "Message rejected.\n");
}

// The queued rows as a mail reader sees them: "sender -> rcpt", then the
// named header fields (encoded words decoded) and the decoded text.
std::vector<std::string> Read(const std::vector<notify::testing::QueuedRow>& rows,
                              const Items& fields) {
  std::string input;
  for (const auto& r : rows) {
    // Raw message bytes contain line ends and spaces, which would break the script's line-by-line
    // input. In hex each message is one word, so a line splits into exactly three; sender and
    // recipient must therefore not be empty or contain spaces.
    std::string hex;
    for (unsigned char c : r.data) hex += fmt::format("{:02x}", c);
    input += r.sender + " " + r.rcpt + " " + hex + "\n";
  }
  std::string names;
  for (const auto& f : fields) names += "\"" + f + "\",";
  // Builds one output line per message: an absent field prints as "-", and each CRLF in the text
  // becomes "|", so "see you\r\n" reads "text: see you|". Multipart messages get no text entry.
  auto out = testsupport::RunPython(fmt::format(R"PY(
import email, email.header, sys
for line in sys.stdin:
    sender, rcpt, data = line.split()
    m = email.message_from_bytes(bytes.fromhex(data))
    out = [sender + " -> " + rcpt]
    for f in [{}]:
        v = m.get(f)
        out.append(f + ": " + (str(email.header.make_header(email.header.decode_header(v))) if v is not None else "-"))
    if not m.is_multipart():
        out.append("text: " + m.get_payload(decode=True).decode("utf-8").replace("\r\n", "|"))
    print(" / ".join(out))
)PY",
                                                names),
                                    input);
  std::vector<std::string> lines;
  // Takes the text up to each newline and drops anything after the last one, so no queued rows
  // give an empty list and not one empty string.
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  return lines;
}

// The fixed Message-ID lets the test see that copies and redirections keep the original
// identifier.
constexpr const char* kWithId =
    "Message-ID: <orig-1@remote.example>\r\nFrom: a@remote.example\r\nTo: w@example.org\r\n"
    "Subject: plan\r\n\r\nsee you\r\n";

// The delivery as the queue hands it over, with the envelope fields it
// puts on top.
types::DeliveryItem WithEnvelope(types::DeliveryItem item) {
  // Placed above everything else in the message. The expected rows show "-" for both fields, so
  // forwarding must have removed them.
  item.Body =
      "Return-Path: <" + item.Sender + ">\r\nEnvelope-to: " + item.Rcpt + "\r\n" + item.Body;
  return item;
}

TEST_F(IncomingRules, RedirectAndCopy) {
  AddUser("w@example.org");
  // Neither member is the recipient whose rules run, so a copy to the alias has to reach both.
  AddAlias("team@example.org", {"u@example.org", "v@example.org"});
  auto item = WithEnvelope(Delivery(kWithId, "w@example.org"));
  // When err is set, only the message and the queue are checked, and the state columns are not
  // read. In the redirect to a foreign address the later mark_as_seen still takes effect: stopping
  // ends the rules that follow, not the remaining actions of the same rule. The address is queued
  // in lower case.
  struct Case {
    std::string name, actions;
    std::string err;  // of the evaluation
    bool store, redirected, stop;
    Items flags;
    Items rows;  // what was queued, by recipient
  } cases[] = {
      {"copy to an alias: every member",
       R"([["copy_to", "team@example.org"], ["mark_as_seen"]])",
       "",
       true,
       false,
       false,
       {"\\Seen"},
       {"w@example.org -> u@example.org / Message-ID: <orig-1@remote.example> / Return-Path: - / "
        "Envelope-to: - / text: see you|",
        "w@example.org -> v@example.org / Message-ID: <orig-1@remote.example> / Return-Path: - / "
        "Envelope-to: - / text: see you|"}},
      // The recipient itself in other letter case: nothing, and on.
      {"redirect to the recipient",
       R"([["redirect_to", "W@Example.ORG"], ["mark_as_seen"]])",
       "",
       true,
       false,
       false,
       {"\\Seen"},
       {}},
      {"copy to the recipient",
       R"([["copy_to", "w@EXAMPLE.org"]])",
       "",
       true,
       false,
       false,
       {},
       {}},
      {"redirect to a foreign address",
       R"([["redirect_to", "X@Remote.Example"], ["mark_as_seen"]])",
       "",
       false,
       true,
       true,
       {"\\Seen"},
       {"w@example.org -> x@remote.example / Message-ID: <orig-1@remote.example> / Return-Path: - "
        "/ Envelope-to: - / text: see you|"}},
      {"redirect to an unknown local address",
       R"([["redirect_to", "nobody@example.org"]])",
       "no user with this email",
       true,
       false,
       false,
       {},
       {}},
      {"copy to no domain",
       R"([["copy_to", "nobody"]])",
       "invalid email",
       true,
       false,
       false,
       {},
       {}},
      {"copy without address", R"([["copy_to"]])", "no arguments", true, false, false, {}, {}},
      {"redirect without address",
       R"([["redirect_to"]])",
       "no arguments",
       true,
       false,
       false,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are compared as a whole, so anything left from the previous case would count as
    // queued by this one.
    ClearQueue();
    SetMailboxRules("w@example.org", List({Rule("[]", c.actions)}));
    auto box = Box("w@example.org");
    // Starts from a fresh state and leaves out the domain's rules and the mailbox layer, so the
    // result comes from the mailbox's rule alone.
    auto st = Process(ctx, *box, item, types::NewDeliveryState());
    // Closed before the checks, since a failing ASSERT leaves the test at once.
    std::ignore = box->Close(ctx);
    if (!c.err.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(Text(st.error()), c.err);
    } else {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(st->Store, c.store);
      EXPECT_EQ(st->Redirected, c.redirected);
      EXPECT_EQ(st->StopProcess, c.stop);
      EXPECT_EQ(st->AddFlags, c.flags);
    }
    // Checked for failing rules too: an action that ends in an error must not have queued
    // anything.
    EXPECT_EQ(Read(Rows(), {"Message-ID", "Return-Path", "Envelope-to"}), c.rows);
  }
  // A redirection stores nothing and ends the rules.
  ClearQueue();
  // If the second rule ran, the alias would add two rows to the redirected one and make three. A
  // single row therefore shows that the rules ended at the redirection.
  SetMailboxRules("w@example.org", List({Rule("[]", R"([["redirect_to", "x@remote.example"]])"),
                                         Rule("[]", R"([["copy_to", "team@example.org"]])")}));
  // The server is needed only from here on, because the cases above stop at the state and deliver
  // nothing.
  StartImap();
  auto st = DeliverWithRules(item);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(ReadBack("w@example.org", {"INBOX"}), "INBOX:\n");
}

TEST_F(IncomingRules, AutomaticReplies) {
  // extra is either empty or a complete header line with its CRLF. The cases show when "Re: " is
  // added: a subject that already starts with "Re:" is kept, but the test is case-sensitive, so
  // "RE: Hello" becomes "Re: RE: Hello". Quotes around an encoded subject are removed. Of the
  // Auto-Submitted values, "no" still gets a reply, while the automatic ones are recognised in any
  // letter case and with parameters after them.
  struct Case {
    std::string name, sender, subject, extra;
    std::string reply;  // as read back; empty: none
  } cases[] = {
      {"plain subject", "a@remote.example", "Hello", "",
       "u@example.org -> a@remote.example / From: u@example.org / To: a@remote.example / "
       "Subject: Re: Hello / Auto-Submitted: auto-replied / text: Я в отпуске до понедельника."},
      {"already Re:", "a@remote.example", "Re: Hello", "",
       "u@example.org -> a@remote.example / From: u@example.org / To: a@remote.example / "
       "Subject: Re: Hello / Auto-Submitted: auto-replied / text: Я в отпуске до понедельника."},
      {"RE: in capitals", "a@remote.example", "RE: Hello", "",
       "u@example.org -> a@remote.example / From: u@example.org / To: a@remote.example / "
       "Subject: Re: RE: Hello / Auto-Submitted: auto-replied / text: Я в отпуске до "
       "понедельника."},
      {"quoted and encoded", "a@remote.example",
       "\"=?utf-8?B?0JrQstCw0YDRgtCw0LvRjNC90YvQuSDQvtGC0YfRkdGC?=\"", "",
       "u@example.org -> a@remote.example / From: u@example.org / To: a@remote.example / "
       "Subject: Re: Квартальный отчёт / Auto-Submitted: auto-replied / text: Я в отпуске до "
       "понедельника."},
      {"the null-sender placeholder", std::string(util::mailnet::NotExistSender), "Hello", "", ""},
      {"a notice sender", "delivery-daemon@example.org", "Hello", "", ""},
      {"an automatic answer", "a@remote.example", "Hello", "Auto-Submitted: auto-replied\r\n", ""},
      {"automatic, in other words", "a@remote.example", "Hello",
       "Auto-Submitted: Auto-Generated; owner=x\r\n", ""},
      {"not automatic", "a@remote.example", "Hello", "Auto-Submitted: no\r\n",
       "u@example.org -> a@remote.example / From: u@example.org / To: a@remote.example / "
       "Subject: Re: Hello / Auto-Submitted: auto-replied / text: Я в отпуске до понедельника."},
  };
  SetDomainRules(List({Rule("[]", R"([["reply_msg", "Я в отпуске до понедельника."]])")}));
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearQueue();
    // The last "{}\r\n" closes the header: with extra empty it is the blank line itself, otherwise
    // extra brings its own line end and the blank line follows. The counter gives each case a
    // different Message-ID.
    std::string text =
        fmt::format("Message-ID: <m{}@remote.example>\r\nFrom: {}\r\nSubject: {}\r\n{}\r\nhi\r\n",
                    i++, c.sender, c.subject, c.extra);
    // The envelope sender is set to the case's address as well, so the placeholder and the notice
    // sender are seen on the envelope and not just in the From field.
    auto item = Deliveries(text, {"u@example.org"}, c.sender).at(0);
    auto st = GlobalRulesProcess(ctx, "example.org", item);
    ASSERT_TRUE(st) << st.error().Text();
    // Replying is a side action; the original message is still to be stored, whether or not a
    // reply was queued.
    EXPECT_TRUE(st->Store);
    auto rows = Rows();
    EXPECT_EQ(Read(rows, {"From", "To", "Subject", "Auto-Submitted"}),
              c.reply.empty() ? Items{} : Items{c.reply});
    // The cases that must not be answered have no row to look at. For the others the queue's
    // metadata has to mark the message as a reply.
    if (!rows.empty()) {
      EXPECT_NE(rows[0].meta.find("\"is_reply\": true"), std::string::npos) << rows[0].meta;
    }
  }
  // The same delivery tried again queues a reply of the same identifier,
  // which the queue's duplicate check knows; another recipient's reply has
  // its own.
  ClearQueue();
  auto items = Deliveries("Message-ID: <again@remote.example>\r\nSubject: s\r\n\r\nhi\r\n",
                          {"u@example.org", "v@example.org"});
  ASSERT_EQ(items.size(), 2u);
  // The first delivery is evaluated twice and the second once. The queue here keeps all three
  // rows, so the identifiers can be compared directly.
  for (const auto& it : {items[0], items[0], items[1]})
    ASSERT_TRUE(GlobalRulesProcess(ctx, "example.org", it));
  auto ids = Read(Rows(), {"Message-ID"});
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], ids[1]);
  // Each line begins with "sender -> rcpt", and the senders u and v already differ. Cutting at
  // "Message-ID" makes the comparison depend on the identifiers alone.
  EXPECT_NE(ids[0].substr(ids[0].find("Message-ID")), ids[2].substr(ids[2].find("Message-ID")));
  // The generated identifier ends in the mail host's name and not in the bare domain of the
  // address.
  EXPECT_NE(ids[0].find("@mx.example.org>"), std::string::npos) << ids[0];

  // A reply action without its text is an error of the evaluation, not a reply with an empty body.
  SetDomainRules(List({Rule("[]", R"([["reply_msg"]])")}));
  auto st = GlobalRulesProcess(ctx, "example.org", items[0]);
  ASSERT_FALSE(st);
  EXPECT_EQ(Text(st.error()), "no arguments");
}

}  // namespace
}  // namespace orvo::engines::mail::extensions::rules::rules
