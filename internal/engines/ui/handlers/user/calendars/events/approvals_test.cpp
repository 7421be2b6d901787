// Approvals by mail over the real store and queue: the rows and mails of a
// new cycle, the links on the servers' ports, the creators' mails of ended
// cycles, and the approval status of an event.
#include "internal/engines/ui/handlers/user/calendars/events/approvals.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "config/ini.h"
#include "internal/common/util/base64.h"
#include "internal/common/util/mailnet/pages.h"
#include "internal/common/util/text.h"
#include "internal/engines/web/dav/caldav/store_fixture.h"

namespace orvo::engines::ui::handlers::user::calendars::events {
namespace {

namespace caldav = web::dav::caldav;
namespace http = boost::beast::http;
using namespace caldav::storetest;
using Rows = std::vector<plugins::smtpqueue::pgsql::testing::QueuedRow>;
using Texts = std::vector<std::string>;

// The creator Saved fills in when a test names none, and the user the status cases ask as.
const std::string kAlice = "alice@example.org";

// The decoded base64 parts of a message, in order.
Texts Parts(const std::string& data) {
  Texts out;
  const std::string mark = "Content-Transfer-Encoding: base64\r\n\r\n";
  // The body moves the position past the mark just found, so the next search starts inside that
  // part and finds the following one.
  for (std::size_t at = data.find(mark); at != std::string::npos; at = data.find(mark, at)) {
    at += mark.size();
    // A part ends at the next boundary or blank line, whichever comes first. npos is the largest
    // value, so min picks the one that was found; with neither, the part runs to the end of the
    // data.
    const auto end = std::min(data.find("\r\n--", at), data.find("\r\n\r\n", at));
    std::string b64;
    // Encoded bodies are wrapped into lines, and the breaks are dropped before decoding.
    for (char ch : data.substr(at, end == std::string::npos ? std::string::npos : end - at))
      if (ch != '\r' && ch != '\n') b64 += ch;
    std::string text;
    EXPECT_FALSE(common::util::Base64Decode(b64, text));
    out.push_back(text);
  }
  return out;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Gives the two servers different fixed ports, so that a link shows which base address it was
// built from, and serves two domains from one database, so that a cycle of one can turn up while
// the other is checked.
class Approvals : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    settings_v2::S->HTTP.PlainPort.Set(18808);
    settings_v2::S->HTTP.SslPort.Set(0);
    // config::Ini is global to the process; the copy lets TearDown undo the ports for the tests
    // that follow.
    savedIni = config::Ini;
    config::Ini.WEB.HttpPort = 18888;
    config::Ini.WEB.HttpsPort = 19999;
    // A second domain on the same storage database.
    auto entry = std::dynamic_pointer_cast<plugins::mailstorage::StorageParams>(
        settings_v2::S->System.MailStorages.GetStorage(kDomain));
    ASSERT_TRUE(entry);
    // A copy, because the entry is held by pointer: setting Domain on the original would rename
    // the first domain's storage too.
    auto copy = std::make_shared<plugins::mailstorage::StorageParams>(*entry);
    copy->Domain = "example.net";
    settings_v2::S->System.MailStorages.Append("example.net", copy);
  }
  void TearDown() override {
    config::Ini = savedIni;
    StoreFixture::TearDown();
  }
  // Returns the event with the Id that saving gave it, so callers must go on with the result and
  // not with what they passed in. It is stored through kDomain even when its own Domain is another
  // one, as both share the database.
  types::Event Saved(types::Event ev) {
    if (ev.Domain.empty()) ev.Domain = kDomain;
    if (ev.Creator.empty()) ev.Creator = kAlice;
    EXPECT_FALSE(storage->CreateEvent(ctx, kDomain, ev));
    return ev;
  }
  // Stands for the participant filling in the page. The time zone is what makes the row count as
  // answered; the free time is one arbitrary slot.
  void Answer(std::int64_t eventId, const std::string& email, const std::string& tz) {
    auto row = storage->GetEventsExternalApprovalDataByEmail(ctx, kDomain, eventId, email);
    // Checks the query first and then that a row was found. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    ASSERT_TRUE(row && *row) << email;
    (*row)->Timezone = tz;
    (*row)->FtData = {"2027-01-04|10:00 - 11:00"};
    ASSERT_FALSE(storage->UpdateEventsExternalApproval(ctx, kDomain, **row));
  }
  // Reads the queue and empties it, so each call returns just the mails queued since the one
  // before.
  Rows Queued() {
    auto rows = queue.Queued(ctx);
    queue.Run(ctx, "delete from smtp_queue");
    return rows;
  }
  // The status and the result of the approval status of event id asked by
  // the user.
  std::pair<int, boost::json::value> Status(const std::string& user, const std::string& id) {
    Request req{http::verb::get, "/backend/user/calendars/events/" + id + "/approval_status", 11};
    Response res;
    router::Ctx c(ctx, req, res);
    // The handler is called directly, without routing, so the path parameter and the values of the
    // logged-in user are set by hand; the URL above plays no part in the lookup.
    c.SetParams({{"id", id}});
    c.Set("user", user);
    c.Set("domain", std::string(kDomain));
    EXPECT_FALSE(GetEventApprovalStatus(c));
    auto env = boost::json::parse(res.body());
    return {res.result_int(), env.at("result")};
  }

  config::IniStruct savedIni;
};

// Four mandatory addresses, two local and two outside, and one outside optional address must give
// exactly two rows and two mails. The subject, the agenda and one address carry markup characters,
// to tell the escaped page from the raw plain text.
TEST_F(Approvals, ACycleGivesEachOutsideMandatoryParticipantARowAndAMail) {
  types::Event ev;
  ev.Subject = R"(<img src=x onerror=alert(1)> & "plan")";
  ev.Message = "<script>steal()</script>Agenda";
  ev.IncludeCreator = true;
  // A local domain written in capitals is still local; optional
  // participants never take part.
  ev.MandatoryParticipants = {"bob@example.org", "Carol@Remote.Test", "dave@EXAMPLE.ORG",
                              "x\"&y?cc=z@other.test"};
  ev.OptionalParticipants = {"erin@remote.test"};
  ev = Saved(ev);
  ASSERT_FALSE(createAndSendApprovalData(ctx, kDomain, ev));

  auto rows = storage->GetEventsExternalApprovalDataByEventId(ctx, kDomain, ev.Id);
  ASSERT_TRUE(rows) << rows.error().Text();
  // By address as spelled in the list; the queue keeps recipients in lower
  // case.
  std::map<std::string, types::EventExternalApprovalData> byEmail, byRcpt;
  // Two indexes of the same rows: the first checks the spelling kept in storage, the second finds
  // the row that belongs to a queued mail.
  for (const auto& r : *rows) {
    byEmail[r.Email] = r;
    byRcpt[common::util::ToLower(r.Email)] = r;
  }
  ASSERT_EQ(byEmail.size(), 2u);
  ASSERT_TRUE(byEmail.count("Carol@Remote.Test"));
  ASSERT_TRUE(byEmail.count("x\"&y?cc=z@other.test"));
  for (const auto& [email, r] : byEmail) {
    EXPECT_EQ(r.Domain, kDomain);
    EXPECT_EQ(common::util::mailnet::GetDomainFromSharedPageToken(r.Token), kDomain);
    EXPECT_EQ(r.Timezone, "");
  }
  // The token is all the link carries, so two participants sharing one could not be told apart.
  EXPECT_NE(byEmail["Carol@Remote.Test"].Token, byEmail["x\"&y?cc=z@other.test"].Token);

  const auto mails = Queued();
  ASSERT_EQ(mails.size(), 2u);
  for (const auto& m : mails) {
    SCOPED_TRACE(m.rcpt);
    EXPECT_EQ(m.sender, "calendars@example.org");
    ASSERT_TRUE(byRcpt.count(m.rcpt));
    const auto& row = byRcpt[m.rcpt];
    const auto parts = Parts(m.data);
    // The plain text comes first and the page second.
    ASSERT_EQ(parts.size(), 2u) << m.data;
    const auto& plain = parts[0];
    const auto& page = parts[1];
    const std::string link = "http://mx.example.org:18808/sh/ev/ap/" + row.Token;
    // The plain text carries the values as they are, the page as text.
    EXPECT_TRUE(Has(plain, "\t" + ev.Subject + "\n")) << plain;
    // Creator, then mandatory, then optional in the order given, with the spelling kept. erin is
    // listed although she gets no mail of her own.
    EXPECT_TRUE(Has(plain,
                    "\talice@example.org\n\tbob@example.org\n\tCarol@Remote.Test\n\t"
                    "dave@EXAMPLE.ORG\n\tx\"&y?cc=z@other.test\n\terin@remote.test\n"))
        << plain;
    EXPECT_TRUE(plain.ends_with(":\n\n" + link)) << plain;
    EXPECT_TRUE(Has(plain, "Уважаемый участник мероприятия " + row.Email + "!")) << plain;
    EXPECT_FALSE(Has(page, "<img")) << page;
    EXPECT_FALSE(Has(page, "<script")) << page;
    EXPECT_TRUE(Has(page, "&lt;img src=x onerror=alert(1)&gt; &amp; &#34;plan&#34;")) << page;
    EXPECT_TRUE(Has(page, "&lt;script&gt;steal()&lt;/script&gt;Agenda")) << page;
    EXPECT_TRUE(Has(page, "<a href=\"" + link + "\">ссылке</a>")) << page;
    // One address in two encodings: the quote is %22 in the link target and &#34; in the visible
    // text, the ampersand %26 and &amp;.
    EXPECT_TRUE(Has(page,
                    "<li><a href=\"mailto:x%22%26y%3Fcc%3Dz@other.test\">"
                    "x&#34;&amp;y?cc=z@other.test</a></li>"))
        << page;
    EXPECT_TRUE(Has(page, "Почтовый сервер example.org")) << page;
  }
}

TEST_F(Approvals, LinksUseTheServersPorts) {
  // No certificate is set yet, so both links are plain http, on 18808 for the DAV server and 18888
  // for the web interface.
  EXPECT_EQ(ApprovalLink(ctx, "tok"), "http://mx.example.org:18808/sh/ev/ap/tok");
  EXPECT_EQ(PlannerLink(ctx, 42),
            "http://mx.example.org:18888/user/calendars/events_planner/42/edit?approvalDone=true");
  // With the TLS files present: the DAV server's TLS port, 8809 when 0.
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("orvo-approval-tls-{}", static_cast<long>(::getpid()));
  // The process id in the name keeps test processes running side by side out of each other's
  // directory.
  std::filesystem::create_directories(dir);
  // One byte per file is enough, since building a link needs the files to exist but not to hold a
  // real key.
  for (const char* name : {"cert.pem", "key.pem"}) std::ofstream(dir / name) << "x";
  settings_v2::S->TransportEnc.SslCert.Set((dir / "cert.pem").string());
  settings_v2::S->TransportEnc.SslKey.Set((dir / "key.pem").string());
  // SetUp left SslPort at 0, which gives the default 8809; the planner link takes HttpsPort,
  // 19999, from the ini.
  EXPECT_EQ(ApprovalLink(ctx, "tok"), "https://mx.example.org:8809/sh/ev/ap/tok");
  EXPECT_EQ(PlannerLink(ctx, 42),
            "https://mx.example.org:19999/user/calendars/events_planner/42/edit?approvalDone=true");
  std::filesystem::remove_all(dir);
}

// Sets up four cycles of which three have ended: one by its answers, one by time with an answer
// missing, and one by time in another domain. The fourth is open and must stay untouched through
// both checks.
TEST_F(Approvals, EveryEndedCycleMailsItsCreatorOnce) {
  const auto now = std::chrono::system_clock::now();
  types::Event answered;
  answered.Subject = "All answered";
  // An hour counted from now, so this cycle can end only through its answers.
  answered.ApprovalDurationMins = 60;
  answered.ApprovalCreatedAt = now;
  answered.MandatoryParticipants = {"a@remote.test", "b@remote.test"};
  answered = Saved(answered);
  ASSERT_FALSE(createAndSendApprovalData(ctx, kDomain, answered));
  Answer(answered.Id, "a@remote.test", "+03");
  Answer(answered.Id, "b@remote.test", "-05");

  types::Event late;
  late.Subject = "Too late";
  late.Creator = "bob@example.org";
  late.ApprovalDurationMins = 60;
  late.ApprovalCreatedAt = now - std::chrono::hours(2);
  late.MandatoryParticipants = {"a@remote.test", "c@remote.test"};
  late = Saved(late);
  ASSERT_FALSE(createAndSendApprovalData(ctx, kDomain, late));
  Answer(late.Id, "a@remote.test", "+03");

  // Still open: one answer is missing and the time is not up.
  types::Event open;
  open.Subject = "Open";
  open.ApprovalDurationMins = 60;
  open.ApprovalCreatedAt = now;
  open.MandatoryParticipants = {"a@remote.test", "c@remote.test"};
  open = Saved(open);
  ASSERT_FALSE(createAndSendApprovalData(ctx, kDomain, open));
  Answer(open.Id, "a@remote.test", "+03");

  // Only optional outside participants: no rows, no answers; it ends by
  // time. Its domain is another one that shares this storage.
  types::Event other;
  other.Domain = "example.net";
  other.Creator = "zed@example.net";
  other.Subject = "Elsewhere";
  other.ApprovalDurationMins = 1;
  other.ApprovalCreatedAt = now - std::chrono::minutes(5);
  other.OptionalParticipants = {"d@remote.test"};
  other = Saved(other);
  ASSERT_FALSE(createAndSendApprovalData(ctx, kDomain, other));
  // Throws away the requests sent to the participants, so that what is read after the check is the
  // creators' mail alone.
  Queued();

  CheckApprovalEvents(ctx);
  std::map<std::string, std::pair<std::string, std::string>> got;  // rcpt: sender, text
  for (const auto& m : Queued()) {
    const auto parts = Parts(m.data);
    // The creators' mail is a simple message with one text part, unlike the request with its two.
    ASSERT_EQ(parts.size(), 1u) << m.data;
    got[m.rcpt] = {m.sender, parts[0]};
  }
  const auto link = [](std::int64_t id) {
    return fmt::format(
        "http://mx.example.org:18888/user/calendars/events_planner/{}/edit?approvalDone=true", id);
  };
  // One each for alice, bob and zed; alice also created the open event, which adds nothing.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[kAlice].first, "calendars@example.org");
  EXPECT_EQ(got[kAlice].second, "Выбрать окончательное время для события:\n\n" + link(answered.Id));
  // The late cycle names who answered and who did not, and offers to send the request again
  // besides choosing a time.
  EXPECT_EQ(got["bob@example.org"].second,
            "Участники, указавшие свободное время:\na@remote.test\n\nУчастники, не указавшие "
            "свободное время:\nc@remote.test\n\nВыбрать окончательное время для события или "
            "отправить на согласование заново:\n\n" +
                link(late.Id));
  // The storage is shared, yet the sender comes from the event's own domain.
  EXPECT_EQ(got["zed@example.net"].first, "calendars@example.net");
  // With no rows both lists are empty, and each heading is followed by a blank line.
  EXPECT_TRUE(got["zed@example.net"].second.starts_with(
      "Участники, указавшие свободное время:\n\n\nУчастники, не указавшие свободное время:\n\n\n"))
      << got["zed@example.net"].second;

  // Closed cycles are not reported again; the open one stays open.
  CheckApprovalEvents(ctx);
  EXPECT_TRUE(Queued().empty());
  for (const auto* ev : {&answered, &late, &other}) {
    auto stored = storage->GetEvent(ctx, kDomain, ev->Id);
    ASSERT_TRUE(stored && *stored);
    // Closing a cycle clears its start time, which is why the second check finds nothing to
    // report.
    EXPECT_FALSE((*stored)->ApprovalCreatedAt) << ev->Subject;
  }
  EXPECT_TRUE((*storage->GetEvent(ctx, kDomain, open.Id))->ApprovalCreatedAt);
}

// Needs no store, as the mail is made from its arguments alone.
TEST(ApprovalDoneMail, Subjects) {
  types::Event ev;
  ev.Subject = "Plan";
  types::EventApprovalSummary s;
  // c has not answered, but while ByTime is false the flags are not looked at, and the first mail
  // still says that everyone did.
  s.ExternalParticipantsList = {{"a@x.test", true}, {"b@x.test", true}, {"c@x.test", false}};
  auto m = ApprovalDoneMail(ev, s, "L");
  EXPECT_EQ(m.Subject, "Получено свободное время от всех участников события 'Plan'");
  s.ByTime = true;
  m = ApprovalDoneMail(ev, s, "L");
  EXPECT_EQ(m.Subject, "Истекло время согласования события 'Plan'");
  EXPECT_TRUE(
      m.Body.starts_with("Участники, указавшие свободное время:\na@x.test, b@x.test\n\n"
                         "Участники, не указавшие свободное время:\nc@x.test\n\n"))
      << m.Body;
}

TEST_F(Approvals, ApprovalStatus) {
  types::Event ev;
  ev.MandatoryParticipants = {"a@remote.test", "b@remote.test", "c@remote.test"};
  ev = Saved(ev);
  ASSERT_FALSE(createAndSendApprovalData(ctx, kDomain, ev));
  Answer(ev.Id, "b@remote.test", "+03");
  // Saved without participants and without opening a cycle, so it has no rows at all.
  types::Event bare = Saved({});
  // This event does have a waiting row, so an empty reply to alice can come only from the
  // comparison with the creator.
  types::Event bobs;
  bobs.Creator = "bob@example.org";
  bobs.MandatoryParticipants = {"a@remote.test"};
  bobs = Saved(bobs);
  ASSERT_FALSE(createAndSendApprovalData(ctx, kDomain, bobs));

  // Shared by the four cases that have nothing to show, so a refusal looks the same as an event
  // without rows.
  const auto none = boost::json::parse(R"({"approved": [], "waiting": []})");
  struct Case {
    std::string name, user, id;
    boost::json::value want;
  };
  const std::vector<Case> cases = {
      {"answered and waiting", kAlice, std::to_string(ev.Id), boost::json::parse(R"(
         {"approved": ["b@remote.test"], "waiting": ["a@remote.test", "c@remote.test"]})")},
      {"no rows", kAlice, std::to_string(bare.Id), none},
      {"another user's event", kAlice, std::to_string(bobs.Id), none},
      {"no such event", kAlice, "987654", none},
      {"not a number", kAlice, "abc", none},
  };
  // The rows come in no particular order.
  const auto sorted = [](const boost::json::value& v) {
    std::map<std::string, Texts> out;
    for (const char* key : {"approved", "waiting"}) {
      for (const auto& a : v.at(key).as_array()) out[key].emplace_back(a.as_string().c_str());
      std::sort(out[key].begin(), out[key].end());
    }
    return out;
  };
  for (const auto& c : cases) {
    auto [status, result] = Status(c.user, c.id);
    // Unknown, foreign and malformed ids are answered with 200 as well, not with an error status.
    EXPECT_EQ(status, 200) << c.name;
    EXPECT_EQ(sorted(result), sorted(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::user::calendars::events
