// Local delivery through the mailbox layer over the PostgreSQL mail storage:
// the folders a message is stored in and with which flags, the calendar
// sender's attachment, and the personal rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "internal/common/helpers/builders.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/engines/mail/mbox/test_support.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::mbox {
namespace {

namespace trace = common::trace;
using Items = std::vector<std::string>;

constexpr const char* kMessage =
    "From: a@example.org\r\nTo: u@example.org\r\nSubject: s\r\n\r\nbody\r\n";

class MboxDelivery : public testing::OpenMailbox {
 protected:
  // "UID n FLAGS (...)" of each message of the folder, marked when its bytes
  // are not the delivered ones; nothing for a folder that does not exist.
  Items Stored(const std::string& name, const std::string& body = kMessage) {
    auto all = m->Inbox->ListFolders(ctx);
    EXPECT_TRUE(all) << all.error().Text();
    if (name != "INBOX" && std::find(all->begin(), all->end(), name) == all->end()) return {};
    std::shared_ptr<types::ImapFolder> f = m->Inbox;
    if (name != "INBOX") {
      auto opened = m->Inbox->GetFolder(ctx, name);
      EXPECT_TRUE(opened) << opened.error().Text();
      f = *opened;
    }
    auto it = f->GetFetchIter(ctx, "1:*", "(UID FLAGS BODY.PEEK[])", false);
    EXPECT_TRUE(it) << it.error().Text();
    Items out;
    (*it)([&](std::shared_ptr<types::FetchIterValue> v, orvo::Error e) {
      EXPECT_FALSE(e) << e.Text();
      if (e) return false;
      const std::string& r = v->Res;
      auto flags = r.substr(r.find("FLAGS ("), r.find(')') - r.find("FLAGS (") + 1);
      // FETCH gives the stored bytes; the flags are read from the same answer.
      bool same = r.ends_with(body);
      out.push_back(r.substr(0, r.find(' ', 4)) + " " + flags + (same ? "" : " OTHER BYTES"));
      return true;
    });
    if (f != m->Inbox) std::ignore = f->Close(ctx);
    return out;
  }
  std::string SharedRoot() {
    return common::helpers::ToImap4Utf7(plugins::mailstorage::GetSharedFolderRoot(ctx, m->Dom));
  }
};

types::DeliveryState State(std::string dest, Items copies, Items flags = {}, bool store = true) {
  types::DeliveryState s;
  s.DestDir = std::move(dest);
  s.CopyToDir = std::move(copies);
  s.AddFlags = std::move(flags);
  s.Store = store;
  return s;
}

types::DeliveryItem Item(std::string rcpt, std::string body = kMessage) {
  types::DeliveryItem i;
  i.Sender = "s@remote.example";
  i.Rcpt = std::move(rcpt);
  i.Body = std::move(body);
  return i;
}

TEST_F(MboxDelivery, StoresIntoTheDestinationThenEachCopyFolder) {
  ASSERT_FALSE(m->AddFolder(ctx, "Work"));

  // The rules rejected it: no folder is touched, not even created.
  ASSERT_FALSE(m->Deliver(ctx, Item("u@example.org"), State("INBOX", {"Work", "New"}, {}, false)));
  EXPECT_EQ(Stored("INBOX"), Items{});
  EXPECT_EQ(Stored("Work"), Items{});
  EXPECT_EQ(Stored("New"), Items{});

  // Three stores with the flags of the rules; the missing folders are made.
  auto err = m->Deliver(ctx, Item("u@example.org"),
                        State("INBOX", {"Work", "Lists.Daily"}, {"\\Seen", "$Label1"}));
  ASSERT_FALSE(err) << err.Text();
  const Items one = {"UID 1 FLAGS (\\Seen $Label1)"};
  EXPECT_EQ(Stored("INBOX"), one);
  EXPECT_EQ(Stored("Work"), one);
  EXPECT_EQ(Stored("Lists.Daily"), one);
  auto unseen = m->Inbox->GetUnseenCount(ctx);
  ASSERT_TRUE(unseen);
  EXPECT_EQ(*unseen, 0u);

  // Another destination than INBOX, and no flags.
  ASSERT_FALSE(m->Deliver(ctx, Item("u@example.org"), State("Work", {})));
  EXPECT_EQ(Stored("Work"), (Items{"UID 1 FLAGS (\\Seen $Label1)", "UID 2 FLAGS ()"}));
  EXPECT_EQ(Stored("INBOX"), one);
}

TEST_F(MboxDelivery, TheFirstFailingFolderEndsTheDelivery) {
  // A folder under the shared root the user has no access to cannot be opened.
  const std::string closed = SharedRoot() + ".Closed";
  struct Case {
    std::string dest;
    Items copies;
    Items inbox, work, after;  // what each folder holds afterwards
  } cases[] = {
      // The destination comes first: a failure there stores nothing at all.
      {closed, {"Work", "After"}, {}, {}, {}},
      // The stores made before the failure stay, later folders get nothing.
      {"INBOX", {"Work", closed, "After"}, {"UID 1 FLAGS ()"}, {"UID 1 FLAGS ()"}, {}},
  };
  ASSERT_FALSE(m->AddFolder(ctx, "Work"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto err = m->Deliver(ctx, Item("u@example.org"), State(c.dest, c.copies));
    ASSERT_TRUE(err);
    EXPECT_EQ(trace::UnTrace(err).Text(), "mailbox does not exists");
    EXPECT_EQ(Stored("INBOX"), c.inbox);
    EXPECT_EQ(Stored("Work"), c.work);
    EXPECT_EQ(Stored("After"), c.after);
  }
}

// A message of exactly n bytes (n of at least 64).
std::string Sized(std::size_t n) {
  std::string m = "Mime-Version: 1.0\r\nFrom: a@example.org\r\nSubject: big\r\n\r\n";
  while (n - m.size() > 80) m += std::string(78, 'x') + "\r\n";
  return m + std::string(n - m.size() - 2, 'x') + "\r\n";
}

TEST_F(MboxDelivery, AFullMailboxIsTheQueuesToRefuseDeliverStoresAnyway) {
  directory->quotaMB["u@example.org"] = 1;  // 1024 KiB
  auto count = [&] {
    auto n = m->Inbox->GetCurrentMsgCount(ctx);
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : 0;
  };
  auto exceeded = [&] {
    auto e = m->IsQuotaExceeded(ctx);
    EXPECT_TRUE(e) << e.error().Text();
    return e && *e;
  };
  ASSERT_FALSE(m->Deliver(ctx, Item("u@example.org", Sized(1023 * 1024)), State("INBOX", {})));
  EXPECT_FALSE(exceeded());
  auto level = m->IsQuotaThresholdReached(ctx);
  ASSERT_TRUE(level) << level.error().Text();
  EXPECT_TRUE(level->Reached);
  EXPECT_EQ(level->Percent, 99);

  // The next KiB brings the usage to the quota: the queue asks and refuses.
  ASSERT_FALSE(m->Deliver(ctx, Item("u@example.org", Sized(1024)), State("INBOX", {})));
  EXPECT_TRUE(exceeded());
  // Delivery itself does not ask: a message handed over is stored.
  ASSERT_FALSE(m->Deliver(ctx, Item("u@example.org"), State("INBOX", {"Work"})));
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(Stored("Work"), Items{"UID 1 FLAGS ()"});
}

// A calendar invitation as mail clients send it: a text body and the
// calendar object as a part of its own.
std::string Invitation(const std::string& partHeader, const std::string& partBody) {
  return "From: organiser@remote.example\r\nTo: calendars@example.org\r\nSubject: Meeting\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\nSee you there.\r\n"
         "--b1\r\n" +
         partHeader + "\r\n" + partBody + "\r\n--b1--\r\n";
}

constexpr const char* kIcs = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";

TEST_F(MboxDelivery, TheCalendarSenderGetsTheFirstCalendarAttachmentAndNoMail) {
  const std::string ics = kIcs;
  const std::string b64 = "QkVHSU46VkNBTEVOREFSDQpWRVJTSU9OOjIuMA0KRU5EOlZDQUxFTkRBUg0K";
  struct Case {
    std::string name;
    std::string message;
    std::optional<std::string> found;  // the attachment's decoded content
    std::string err = {};              // or the failure
  } cases[] = {
      {"file name in capitals",
       Invitation("Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                  "filename=\"X.ICS\"\r\nContent-Transfer-Encoding: base64\r\n",
                  b64),
       ics},
      {"file name in the content type's name",
       Invitation("Content-Type: application/octet-stream; name=invite.Ics\r\n", ics), ics},
      {"file name in RFC 2231 form",
       Invitation("Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                  "filename*=utf-8''%D0%92%D1%81%D1%82%D1%80%D0%B5%D1%87%D0%B0.ics\r\n",
                  ics),
       ics},
      {"content type with a method",
       Invitation("Content-Type: application/ics; method=REQUEST\r\n"
                  "Content-Transfer-Encoding: quoted-printable\r\n",
                  "BEGIN:VCALENDAR=0D=0AVERSION:2.0=0D=0AEND:VCALENDAR=0D=0A"),
       ics},
      {"content type after a blank piece", Invitation("Content-Type: ; application/ics \r\n", ics),
       ics},
      {"the one the server's invitations carry",
       common::helpers::NewCalendarInviteMessage("Meeting", "organiser@remote.example",
                                                 {"calendars@example.org"}, ics, "<p>x</p>", "x"),
       ics},
      {"nothing but text", kMessage, std::nullopt},
      {"a text/calendar part", Invitation("Content-Type: text/calendar; method=REQUEST\r\n", ics),
       std::nullopt},
      {"content type in other letters", Invitation("Content-Type: Application/ICS\r\n", ics),
       std::nullopt},
      {"a name that only contains .ics",
       Invitation("Content-Type: text/plain; name=notes.ics.txt\r\n", ics), std::nullopt},
      {"content that does not decode",
       Invitation("Content-Type: application/ics\r\nContent-Transfer-Encoding: x-uuencode\r\n",
                  ics),
       std::nullopt, "unhandled encoding \"x-uuencode\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = FindIcsAttachment(c.message);
    if (!c.err.empty()) {
      ASSERT_FALSE(found);
      EXPECT_EQ(trace::UnTrace(found.error()).Text(), c.err);
    } else {
      ASSERT_TRUE(found) << found.error().Text();
      EXPECT_EQ(*found, c.found);
    }
    // Whatever the rules said, mail to the calendar sender is stored nowhere.
    auto err = m->Deliver(ctx, Item("calendars@example.org", c.message),
                          State("INBOX", {"Copies"}, {"\\Seen"}));
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(trace::UnTrace(err).Text(), c.err);
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(Stored("INBOX"), Items{});
    EXPECT_EQ(Stored("Copies"), Items{});
  }

  // The same invitation to anyone else is plain mail.
  const std::string invitation = cases[0].message;
  ASSERT_FALSE(m->Deliver(ctx, Item("u@example.org", invitation), State("INBOX", {})));
  EXPECT_EQ(Stored("INBOX", invitation), Items{"UID 1 FLAGS ()"});
}

TEST_F(MboxDelivery, RulesGoBackAsTheyCame) {
  MBox closed;
  auto none = closed.GetParsedRules(ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(trace::UnTrace(none.error()).Text(), "inbox is nil");
  auto err = closed.SaveRules(ctx, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(trace::UnTrace(err).Text(), "inbox is null");

  auto rule = [](std::string name, bool disabled, Items condition, Items action) {
    auto r = std::make_shared<types::RuleStruct>();
    r->Name = std::move(name);
    r->Disabled = disabled;
    if (!condition.empty()) {
      r->Condition = std::make_shared<types::RuleConditionStruct>();
      r->Condition->Op = "and";
      r->Condition->Conditions = {condition};
    }
    if (!action.empty()) {
      r->Action = std::make_shared<types::RuleActionStruct>();
      r->Action->Actions = {action};
    }
    return r;
  };
  auto json = [](const orvo::Result<std::vector<std::shared_ptr<types::RuleStruct>>>& rules) {
    EXPECT_TRUE(rules) << rules.error().Text();
    Items out;
    for (const auto& r : *rules) out.push_back(common::jsoncodec::Marshal(*r).value());
    return out;
  };
  const std::vector<std::shared_ptr<types::RuleStruct>> rules = {
      rule("Zeta", false, {"from", "boss@example.org"}, {"copy", "Boss"}),
      rule("Alpha", true, {}, {"flag", "\\Flagged"}),
      rule("Mid", false, {"subject", "Отчёт"}, {}),
  };
  ASSERT_FALSE(m->SaveRules(ctx, rules));
  auto first = m->GetParsedRules(ctx);
  Items saved;
  for (const auto& r : rules) saved.push_back(common::jsoncodec::Marshal(*r).value());
  EXPECT_EQ(json(first), saved);
  // What the rule pages do: read the list and save it back unchanged.
  ASSERT_FALSE(m->SaveRules(ctx, *first));
  EXPECT_EQ(json(m->GetParsedRules(ctx)), saved);
}

}  // namespace
}  // namespace orvo::engines::mail::mbox
