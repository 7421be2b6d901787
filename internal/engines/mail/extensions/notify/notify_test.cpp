// The delivery notices as the queue stores them, decoded by Python's email
// package: envelope, header and text byte for byte; the cases in which no
// notice goes out; the notice sender and migration sender questions.
#include "internal/engines/mail/extensions/notify/notify.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>

#include <fmt/format.h>

#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/mailutil.h"
#include "internal/engines/mail/extensions/notify/test_support.h"
#include "internal/migration/migration.h"
#include "tests/testsupport/python.h"

namespace orvo::engines::mail::extensions::notify {
namespace {

namespace trace = common::trace;
using settings_v2::S;

// A notice as a reader sees it.
struct Decoded {
  // The order is a contract: Queued() and the expected values below fill these fields by position,
  // and the Python script prints its array in the same order. The envelope pair comes from the
  // queue row, the rest from the message itself, with subject and body decoded and the other
  // header values left as they stand.
  std::string envSender, envRcpt, from, to, subject, body, contentType, encoding;
  // Compares all eight fields, so one EXPECT_EQ on a vector checks every notice whole, along with
  // their number and order.
  bool operator==(const Decoded&) const = default;
};
// gtest picks this up to print a mismatch as readable text.
std::ostream& operator<<(std::ostream& o, const Decoded& d) {
  return o << "{" << d.envSender << " -> " << d.envRcpt << " | From: " << d.from
           << " | To: " << d.to << " | Subject: " << d.subject << " | " << d.contentType << " "
           << d.encoding << " | body: " << d.body << "}";
}

// Base fixture of the notice tests: a test queues notices through N() and one of the notification
// methods, then reads them back with Queued() when the content matters, or with Rows() when the
// count or the raw bytes do.
class Notices : public testing::MailDomain {
 protected:
  // Every queued notice, decoded by Python.
  std::vector<Decoded> Queued() {
    // One line per row, "sender rcpt hex". Hex keeps the CR and LF bytes of the message from
    // splitting the line. The script unpacks exactly three fields, so an envelope address that is
    // empty or holds a space would make it fail.
    std::string input;
    for (const auto& r : Rows()) {
      std::string hex;
      // As unsigned char, a byte is a number from 0 to 255 and always gives two digits, which
      // bytes.fromhex needs: the UTF-8 lead byte 0xD0 of a Cyrillic letter becomes "d0", a line
      // feed "0a".
      for (unsigned char c : r.data) hex += fmt::format("{:02x}", c);
      input += r.sender + " " + r.rcpt + " " + hex + "\n";
    }
    // Decoding with an independent MIME reader keeps an encoding mistake in the notice builder
    // from being mirrored by the test. An empty queue gives empty input, the loop does not run,
    // and the script prints "[]", which becomes an empty vector.
    auto out = testsupport::RunPython(R"PY(
import email, email.header, json, sys
res = []
for line in sys.stdin:
    sender, rcpt, data = line.split()
    m = email.message_from_bytes(bytes.fromhex(data))
    subj = str(email.header.make_header(email.header.decode_header(m["Subject"])))
    res.append([sender, rcpt, m["From"], m["To"], subj,
                m.get_payload(decode=True).decode("utf-8"), m["Content-Type"],
                m["Content-Transfer-Encoding"]])
print(json.dumps(res))
)PY",
                                      input);
    std::vector<Decoded> got;
    auto parsed = boost::json::parse(out);
    for (const auto& v : parsed.as_array()) {
      const auto& a = v.as_array();
      // A header missing from the notice comes out of Python as None and so as JSON null;
      // as_string() then throws and the test fails instead of comparing an empty string.
      auto s = [&](int i) { return std::string(a[static_cast<size_t>(i)].as_string()); };
      got.push_back({s(0), s(1), s(2), s(3), s(4), s(5), s(6), s(7)});
    }
    return got;
  }

  // Builds the queued message that a notice is about. The identifier is fixed because the expected
  // bodies quote it.
  static notification N(std::string sender, std::string rcpt,
                        std::shared_ptr<types::MessageMeta> meta = nullptr) {
    // Brace initialization works because notification is an aggregate: its private section holds
    // functions only. A private data member or a constructor there would stop this from compiling,
    // and new fields must keep the order id, sender, rcpt, meta. A null meta is replaced by a
    // default one, so a case sets it only when a flag matters.
    return notification{"<0123456789abcdef0123456789abcdef@mx.example.org>", std::move(sender),
                        std::move(rcpt), meta ? meta : std::make_shared<types::MessageMeta>()};
  }
};

// Compared with the raw Content-Type value, so the quotes, the spacing and the letter case all
// count.
constexpr const char* kPlain = "text/plain; charset=\"utf-8\"";

// The four bounces travel from the notice sender to the original sender, yet their From and To
// headers show the original sender and recipient. The quota notice goes to the recipient instead
// and has the notice sender in From as well.
TEST_F(Notices, EachDeliveryNoticeAsTheQueueHoldsIt) {
  using Call = std::function<orvo::Error(notification&)>;
  // Each case holds the call to make and the single notice it must leave in the queue.
  struct Case {
    std::string name;
    std::string sender, rcpt;
    Call call;
    Decoded want;
  } cases[] = {
      {"mailbox full",
       "a@example.org",
       "b@remote.example",
       [&](notification& n) { return n.DeliveryMboxFull(ctx); },
       {"delivery-daemon@example.org", "a@example.org", "a@example.org", "b@remote.example",
        "Ошибка доставки письма. Ящик получателя полон.",
        "Письмо не было доставлено по причине превышения квоты почтового ящика получателя.\n"
        "ID письма: <0123456789abcdef0123456789abcdef@mx.example.org>\n"
        "Отправитель: a@example.org\nПолучатель: b@remote.example\n",
        kPlain, "base64"}},
      {"quota threshold",
       "x@remote.example",
       "u@example.org",
       [&](notification& n) { return n.DeliveryYourMboxQuotaThreshold(ctx, 95); },
       {"delivery-daemon@example.org", "u@example.org", "delivery-daemon@example.org",
        "u@example.org", "Ящик заполнен на 95%", "Ваш почтовый ящик заполнен на 95%.", kPlain,
        "base64"}},
      {"remote server",
       "a@example.org",
       "b@remote.example",
       [&](notification& n) {
         // The host name and the server's reply must come back word for word in the last two lines
         // of the body.
         return n.DeliveryRemoteSrvFail(ctx, "mx.remote.example", "550 5.1.1 No such user");
       },
       {"delivery-daemon@example.org", "a@example.org", "a@example.org", "b@remote.example",
        "Ошибка доставки письма. Ошибка сервера получателя.",
        "Письмо не было принято сервером получателя.\n"
        "ID письма: <0123456789abcdef0123456789abcdef@mx.example.org>\n"
        "Отправитель: a@example.org\nПолучатель: b@remote.example\n"
        "Сервер получателя: mx.remote.example\n"
        "Сообщение сервера получателя: 550 5.1.1 No such user\n",
        kPlain, "base64"}},
      {"retries exceeded",
       "a@example.org",
       "b@remote.example",
       [&](notification& n) { return n.DeliveryRetryExceeded(ctx, "dial tcp: refused"); },
       {"delivery-daemon@example.org", "a@example.org", "a@example.org", "b@remote.example",
        "Ошибка доставки письма. Исчерпан лимит попыток доставки.",
        "Было предпринято несколько попыток доставки письма. Лимит количества попыток "
        "исчерпан.\nID письма: <0123456789abcdef0123456789abcdef@mx.example.org>\n"
        "Отправитель: a@example.org\nПолучатель: b@remote.example\n",
        kPlain, "base64"}},
      {"retry threshold",
       "a@example.org",
       "b@remote.example",
       [&](notification& n) { return n.DeliveryRetryThreshold(ctx, "dial tcp: refused"); },
       {"delivery-daemon@example.org", "a@example.org", "a@example.org", "b@remote.example",
        "Ошибка доставки письма.",
        "Было предпринято несколько попыток доставки письма. Почтовый сервер будет "
        "продолжать\nпопытки доставки.\n\n"
        "ID письма: <0123456789abcdef0123456789abcdef@mx.example.org>\n"
        "Отправитель: a@example.org\nПолучатель: b@remote.example\n",
        kPlain, "base64"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The queue outlives a case, so without this the second case would find two notices where one
    // is expected.
    ClearQueue();
    auto n = N(c.sender, c.rcpt);
    auto err = c.call(n);
    // Success alone proves little, since a skipped notice also returns success; the comparison of
    // the queue is what shows that it was sent.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Queued(), std::vector<Decoded>{c.want});
  }
  // The stored notice is the simple message in lines of CRLF, the Received
  // field of its row first.
  ClearQueue();
  auto n = N("a@example.org", "b@remote.example");
  ASSERT_FALSE(n.DeliveryMboxFull(ctx));
  auto rows = Rows();
  // Must be fatal: the checks below index rows[0].
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].data.starts_with("Received: ")) << rows[0].data;
  // The leading CRLF pins the field to the start of a line, and the pair together shows that the
  // header lines end in CRLF and not in a bare LF.
  EXPECT_NE(rows[0].data.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos) << rows[0].data;
  // "=?" opens an RFC 2047 encoded word, so the Russian subject is not stored as raw UTF-8.
  EXPECT_NE(rows[0].data.find("\r\nSubject: =?"), std::string::npos) << rows[0].data;
  // Searches the stored text of the metadata, so the key has to be absent, not merely false.
  EXPECT_EQ(rows[0].meta.find("is_reply"), std::string::npos) << rows[0].meta;
}

// Each row of the table breaks at most one condition, so a zero can be traced to its cause. The
// first row is the control: the same setup with nothing in the way gives all five notices.
TEST_F(Notices, WhenNoNoticeGoesOut) {
  S->Reports.AllowNotifyExternalUsers.Set(true);
  // The virtual sender row needs both this flag and the settings below, which make virt.example
  // the virtual domain of example.org.
  S->Srv.MigrationMode.Set(true);
  ASSERT_FALSE(migration::SetSettings(ctx, "example.org", "virt.example", {}, {}));
  auto calendar = std::make_shared<types::MessageMeta>();
  calendar->IsCalendarSender = true;
  // Passed in capitals, so the zero in its row also shows that letter case does not hide the
  // placeholder.
  const std::string placeholder = common::util::ToUpper(common::util::mailnet::NotExistSender);
  struct Case {
    std::string name, sender, rcpt;
    std::shared_ptr<types::MessageMeta> meta;
    size_t bounces;  // of DeliveryMboxFull, DeliveryRemoteSrvFail, the two retry notices
    size_t quota;    // of DeliveryYourMboxQuotaThreshold
  } cases[] = {
      {"an ordinary sender", "a@example.org", "u@example.org", nullptr, 4, 1},
      {"the calendar sender", "a@example.org", "u@example.org", calendar, 0, 0},
      {"the notice sender", "delivery-daemon@example.org", "u@example.org", nullptr, 0, 0},
      {"the notice sender in capitals", "DELIVERY-DAEMON@Example.ORG", "u@example.org", nullptr, 0,
       0},
      // The quota notice goes to the recipient, whoever sent the message.
      {"the null-sender placeholder", placeholder, "u@example.org", nullptr, 0, 1},
      {"a migration virtual sender", "old@virt.example", "u@example.org", nullptr, 0, 0},
      // The notice would come from "delivery-daemon@" with no domain.
      {"no local domain on either side", "a@remote.example", "b@other.example", nullptr, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearQueue();
    auto n = N(c.sender, c.rcpt, c.meta);
    ASSERT_FALSE(n.DeliveryMboxFull(ctx));
    ASSERT_FALSE(n.DeliveryRemoteSrvFail(ctx, "mx", "550"));
    ASSERT_FALSE(n.DeliveryRetryExceeded(ctx, "e"));
    ASSERT_FALSE(n.DeliveryRetryThreshold(ctx, "e"));
    // Four calls share one queue, so the count is 4 or 0 here; any number between would mean that
    // the bounces disagree on when to skip.
    EXPECT_EQ(Rows().size(), c.bounces);
    // Keeps the bounces out of the quota count: an ordinary sender would otherwise show 5 rows
    // instead of 1.
    ClearQueue();
    auto r = N(c.sender, c.rcpt, c.meta);
    ASSERT_FALSE(r.DeliveryYourMboxQuotaThreshold(ctx, 91));
    EXPECT_EQ(Rows().size(), c.quota);
  }
  // With migration mode off the virtual domain's sender is an ordinary one.
  S->Srv.MigrationMode.Set(false);
  // The migration settings stay in place while only the flag changes, so the answer has to follow
  // the flag's current value at each call.
  EXPECT_FALSE(IsMigrationVirtualSender(ctx, "old@virt.example"));
  S->Srv.MigrationMode.Set(true);
  EXPECT_TRUE(IsMigrationVirtualSender(ctx, "old@virt.example"));
  // The domain being migrated is not its own virtual domain, so its addresses stay ordinary.
  EXPECT_FALSE(IsMigrationVirtualSender(ctx, "old@example.org"));
  // An address without "@" has no domain to look up and gives false, not an error.
  EXPECT_FALSE(IsMigrationVirtualSender(ctx, "no-at-sign"));
}

TEST_F(Notices, ABounceToAnExternalSenderOnlyWhenAllowed) {
  // The first half needs AllowNotifyExternalUsers to be off at the start, although the test above
  // turns it on, so the fixture must give each test the default value.
  auto n = N("ext@remote.example", "u@example.org");
  ASSERT_FALSE(n.DeliveryMboxFull(ctx));
  EXPECT_TRUE(Rows().empty());
  // A quota notice for a recipient outside the local domains would come
  // from a domainless sender: never queued.
  auto outside = N("a@example.org", "x@remote.example");
  ASSERT_FALSE(outside.DeliveryYourMboxQuotaThreshold(ctx, 90));
  EXPECT_TRUE(Rows().empty());

  // The same two notices are tried again with only the setting changed. The bounce now goes out,
  // while the quota notice still has no local domain to be sent from, so one row is expected, not
  // two.
  S->Reports.AllowNotifyExternalUsers.Set(true);
  ASSERT_FALSE(n.DeliveryMboxFull(ctx));
  ASSERT_FALSE(outside.DeliveryYourMboxQuotaThreshold(ctx, 90));
  auto got = Queued();
  ASSERT_EQ(got.size(), 1u);
  // The notice sender of the recipient's local domain, to the sender.
  EXPECT_EQ(got[0].envSender, "delivery-daemon@example.org");
  EXPECT_EQ(got[0].envRcpt, "ext@remote.example");
  // The headers keep the original pair even though the envelope sender is the notice sender of
  // another domain.
  EXPECT_EQ(got[0].from, "ext@remote.example");
  EXPECT_EQ(got[0].to, "u@example.org");
}

// Malformed addresses are errors, unlike the skipped notices above, which return success. An
// address of spaces counts as empty, and one without a domain as invalid.
TEST_F(Notices, BuilderErrors) {
  struct Case {
    std::string sender, rcpt;
    // Chooses the notice to call: true for the quota notice, which is addressed to rcpt, false for
    // a bounce, which is addressed to sender.
    bool quota;
    std::string err;
  } cases[] = {
      {"", "u@example.org", false, "empty sender"},
      {"  ", "u@example.org", false, "empty sender"},
      {"nodomain", "u@example.org", false, "invalid sender"},
      {"a@example.org", " ", true, "empty sender"},
      {"a@example.org", "nodomain", true, "invalid rcpt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender + " / " + c.rcpt);
    auto n = N(c.sender, c.rcpt);
    auto err =
        c.quota ? n.DeliveryYourMboxQuotaThreshold(ctx, 90) : n.DeliveryRetryExceeded(ctx, "");
    // The error is unwrapped first because the expected text is the bare message, with nothing
    // around it.
    EXPECT_EQ(trace::UnTrace(err).Text(), c.err);
  }
  // The queue is not cleared between cases, so this one check covers all five.
  EXPECT_TRUE(Rows().empty());
}

// The whole local part and a configured domain must both match. A display name around the address
// is accepted, but a list of two addresses is not, even when the first is the notice sender.
TEST_F(Notices, TheNoticeSenderOfConfiguredDomainsOnly) {
  struct Case {
    std::string sender;
    bool want;
  } cases[] = {
      {"delivery-daemon@example.org", true},
      {"DELIVERY-DAEMON@EXAMPLE.ORG", true},
      {"Mail Robot <delivery-daemon@example.org>", true},
      {"delivery-daemon@other.example", false},
      {"daemon@example.org", false},
      {"delivery-daemon@example.org, a@example.org", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDeliveryDaemon(c.sender), c.want) << c.sender;
}

}  // namespace
}  // namespace orvo::engines::mail::extensions::notify

namespace orvo::engines::mail::extensions::notify {
namespace {

class SharingNotices : public Notices {
 protected:
  void SetUp() override {
    Notices::SetUp();
    // A failed ASSERT in the base SetUp() returns only from that function, so without this check
    // the accounts would be added to a half-prepared domain.
    if (HasFatalFailure()) return;
    for (const char* a : {"u@example.org", "v@example.org"}) AddUser(a);
    // The cases act as u, so this group holds the author and one other member, while the next
    // holds nobody but the author.
    AddGroup("team@example.org", {"u@example.org", "v@example.org"});
    AddGroup("solo@example.org", {"u@example.org"});
  }
  // Sharing notices carry the notice sender both in the envelope and in From. The envelope
  // recipient and the To header are separate arguments because a folder owner's notice shows the
  // account whose access changed in To.
  static Decoded Notice(std::string rcpt, std::string to, std::string subject, std::string body) {
    return {"delivery-daemon@example.org",
            rcpt,
            "delivery-daemon@example.org",
            std::move(to),
            std::move(subject),
            std::move(body),
            kPlain,
            "base64"};
  }
};

// The expected lists are compared in order, u before v, and an empty list means that nobody was
// told, the author included.
TEST_F(SharingNotices, GrantsAndRemovals) {
  struct Case {
    std::string name;
    std::function<orvo::Error()> call;
    std::vector<Decoded> want;  // by recipient
  } cases[] = {
      {"a user gains access",
       [&] {
         // The permission is written in lower case in the text: "Read" here becomes "(read)" in
         // both notices.
         return NotifySharedAccess(ctx, "example.org", "u@example.org", "v@example.org", false,
                                   "календарь", "Работа", "Read");
       },
       {Notice("u@example.org", "u@example.org", "Вы предоставили доступ к общему ресурсу",
               "Вы предоставили пользователю \"v@example.org\" доступ к общему ресурсу: "
               "календарь \"Работа\" (read)"),
        Notice("v@example.org", "v@example.org", "Вам был предоставлен доступ к общему ресурсу",
               "Пользователь \"u@example.org\" предоставил вам доступ к общему ресурсу: "
               "календарь \"Работа\" (read).")}},
      // The author, a member of the group, is told once, as the author.
      {"a group loses access",
       [&] {
         // The empty permission makes this a removal, so the text has no bracketed access level.
         // The group has two members but two notices go out in all: u gets the author's text and
         // only v the member's.
         return NotifySharedAccess(ctx, "example.org", "u@example.org", "team@example.org", true,
                                   "папка", "Общая", "");
       },
       {Notice("u@example.org", "u@example.org", "Вы лишили доступа к общему ресурсу",
               "Вы лишили группу \"team@example.org\" доступа к общему ресурсу: папка \"Общая\""),
        Notice("v@example.org", "v@example.org", "Вас лишили доступа к общему ресурсу",
               "Пользователь \"u@example.org\" лишил вас (член\x61 группы \"team@example.org\") "
               "доступа к общему ресурсу: папка \"Общая\"")}},
      {"a group gains access",
       [&] {
         return NotifySharedAccess(ctx, "example.org", "u@example.org", "team@example.org", true,
                                   "адресная книга", "Клиенты", "WRITE");
       },
       {Notice("u@example.org", "u@example.org", "Вы предоставили доступ к общему ресурсу",
               "Вы предоставили группе \"team@example.org\" доступ к общему ресурсу: адресная "
               "книга \"Клиенты\" (write)"),
        Notice("v@example.org", "v@example.org", "Вам был предоставлен доступ к общему ресурсу",
               "Пользователь \"u@example.org\" предоставил вам (члену группы "
               "\"team@example.org\") доступ к общему ресурсу: адресная книга \"Клиенты\" "
               "(write).")}},
      // The group's only local member is the author: nobody is told.
      {"only the author in the group",
       [&] {
         return NotifySharedAccess(ctx, "example.org", "u@example.org", "solo@example.org", true,
                                   "календарь", "Работа", "read");
       },
       {}},
      {"a user outside the local domains",
       [&] {
         // The author hears nothing either, because there was no local recipient to tell.
         return NotifySharedAccess(ctx, "example.org", "u@example.org", "x@remote.example", false,
                                   "календарь", "Работа", "read");
       },
       {}},
      // The administrator acts: no notice to the author.
      {"the administrator shares a mailbox",
       [&] {
         // The author is AdminAccountName, so the text says "Администратор" where other notices
         // quote the user's address.
         return NotifySharedAccess(ctx, "example.org", "admin", "v@example.org", false,
                                   "почтовый ящик", "u@example.org", "Full");
       },
       {Notice("v@example.org", "v@example.org", "Вам был предоставлен доступ к общему ресурсу",
               "Администратор предоставил вам доступ к общему ресурсу: почтовый ящик "
               "\"u@example.org\" (full).\n\t\nДанный ресурс позволит вам читать сообщения, а "
               "также отвечать на них с адреса \"admin\". Для использования ресурса создайте "
               "новый почтовый аккаунт со следующим логином \"admin*v@example.org\" и вашим "
               "персональным паролем.")}},
      {"the owner of a folder, a group gains access",
       [&] {
         // Only the owner is told by this call: the group stands in the To header, but its members
         // get no notice.
         return NotifySharedFolderOwnerAccess(ctx, "example.org", "u@example.org",
                                              "team@example.org", true, "Проекты", "Write");
       },
       {Notice("u@example.org", "team@example.org", "Группе выдан доступ к вашей общей папке",
               "Администратор предоставил группе \"team@example.org\" доступ к вашей общей "
               "папке \"Проекты\" (write).")}},
      {"the owner of a folder, a user loses access",
       [&] {
         // The same call with an empty permission reports the loss of access, and the subject
         // speaks of a user since isGroup is false.
         return NotifySharedFolderOwnerAccess(ctx, "example.org", "u@example.org", "v@example.org",
                                              false, "Проекты", "");
       },
       {Notice("u@example.org", "v@example.org", "Пользователя лишили доступа к вашей общей папке",
               "Администратор лишил пользователя \"v@example.org\" доступа к вашей общей папке "
               "\"Проекты\".")}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearQueue();
    auto err = c.call();
    ASSERT_FALSE(err) << err.Text();
    // Compares the whole queue, so a notice too many fails the case just as a missing one does.
    EXPECT_EQ(Queued(), c.want);
  }
}

// Relies on the log being written to standard output; a log sent elsewhere would leave the
// captured text without these lines.
TEST_F(SharingNotices, TheChangeIsLogged) {
  ::testing::internal::CaptureStdout();
  // With neither a resource type nor a permission the brackets are left out, but the spaces on
  // both sides stay, which is why the expected line has two spaces before "for group".
  ASSERT_FALSE(NotifySharedAccess(ctx, "example.org", "u@example.org", "team@example.org", true, "",
                                  "Общая", ""));
  // With both values present the brackets read "(папка, read)", again in lower case.
  ASSERT_FALSE(NotifySharedAccess(ctx, "example.org", "admin", "v@example.org", false, "папка",
                                  "Общая", "Read"));
  std::string out = ::testing::internal::GetCapturedStdout();
  // A search, not an equality, so whatever the logger puts before the message does not matter,
  // while the final line feed still fixes where it ends.
  EXPECT_NE(out.find("[Shared access] Deleted access to resource \"Общая\"  for group "
                     "team@example.org\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Shared access] Added access to resource \"Общая\" (папка, read) for user "
                     "v@example.org\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace orvo::engines::mail::extensions::notify
