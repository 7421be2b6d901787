/*
 * Drives the booking scripts' mail end to end: a script run for example.org calls mail, and the
 * rows left in the queue are read back and checked for sender, recipient, metadata and message
 * body. The fixture works through process-wide state, namely the settings, the queue pointer and
 * the script mail host, so these are set up before each test and put back after it. Invitation
 * times are checked apart, without the queue.
 */
#include "internal/engines/web/dav/caldav/calendar_mail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/common/littlelang/littlelang.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/base64.h"
#include "internal/plugins/smtpqueue/pgsql/test_support.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::web::dav::caldav {
namespace {

namespace qtest = plugins::smtpqueue::pgsql::testing;

// A fresh queue on the test run's PostgreSQL behind the outgoing rules, and
// the booking scripts' mail wired to this package.
class CalendarMail : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_v2::Init();
    settings_v2::S->Srv.ServerName.Set("mx.example.org");
    f = qtest::OpenFresh(ctx);
    ASSERT_TRUE(f.plugin);
    plugins::smtpqueue::Queue.store(f.plugin);
    RegisterScriptMail();
  }
  // The script host and the queue pointer are cleared before the plugin closes, so no mail can
  // reach a closed queue. The plugin is tested because SetUp stops at its assertion when none was
  // opened.
  void TearDown() override {
    common::littlelang::SetMailHost({});
    plugins::smtpqueue::Queue.store(nullptr);
    if (f.plugin) std::ignore = f.plugin->Close(ctx);
    settings_v2::Init();
  }
  // A failed script comes back as text starting with "error: ", so a comparison with "nil" or ""
  // fails and shows the reason.
  std::string Run(const std::string& script) {
    auto r = common::littlelang::RunScript(ctx, "example.org", script, nullptr, "EVENT_CONTEXT");
    return r.Err ? "error: " + r.Err.Text() : r.Output;
  }
  std::vector<qtest::QueuedRow> Rows() { return f.Queued(ctx); }

  common::Context ctx = common::Context::Background();
  qtest::Fresh f;
};

TEST_F(CalendarMail, TheSenderIsTheDomainsCalendarAddress) {
  EXPECT_EQ(GetCalendarsSender("example.org").value(), "calendars@example.org");
  settings_v2::S->Cals.SenderLP.Set("planner");
  EXPECT_EQ(GetCalendarsSender("example.org").value(), "planner@example.org");
}

TEST_F(CalendarMail, AScriptsMailIsQueuedAsCalendarMail) {
  settings_v2::S->Cals.SenderLP.Set("planner");
  EXPECT_EQ(Run("print(mail([], \"Nobody\", \"text\"))"), "nil");
  EXPECT_TRUE(Rows().empty());

  // One recipient is bare and one has a display name; each gets a row holding the address alone.
  // The leading blanks and capital tag check how HTML is recognised.
  EXPECT_EQ(Run("print(mail([\"a@remote.example\", \"B <b@remote.example>\"], \"Booked\", "
                "\"  <HTML><b>Room 4</b> is yours</HTML>\"))"),
            "nil");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].rcpt, "a@remote.example");
  EXPECT_EQ(rows[1].rcpt, "b@remote.example");
  for (const auto& row : rows) {
    EXPECT_EQ(row.sender, "planner@example.org");
    EXPECT_NE(row.meta.find(R"("IsCalendarSender": true)"), std::string::npos) << row.meta;
    EXPECT_NE(row.data.find("From: planner@example.org\r\n"), std::string::npos) << row.data;
    EXPECT_NE(row.data.find("multipart/alternative"), std::string::npos) << row.data;
    // The plain alternative is the text without its tags.
    EXPECT_NE(row.data.find(common::util::Base64Encode("Room 4 is yours")), std::string::npos)
        << row.data;
    EXPECT_NE(row.data.find(common::util::Base64Encode("  <HTML><b>Room 4</b> is yours</HTML>")),
              std::string::npos)
        << row.data;
  }

  // Empties the queue so that the count below sees the plain message alone.
  f.Run(ctx, "delete from smtp_queue");
  EXPECT_EQ(Run("mail([\"a@remote.example\"], \"Plain\", \"See you at 10.\")"), "");
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].data.find("multipart/alternative"), std::string::npos) << rows[0].data;
  EXPECT_NE(rows[0].data.find(common::util::Base64Encode("See you at 10.")), std::string::npos)
      << rows[0].data;
}

// Times are shown in the server's zone: start and end on one day, or the
// full end after " -" when the event ends on another day.
TEST(InviteTime, OneDayOrAcrossDays) {
  // setenv may invalidate what getenv returned, so the value is copied first; saved then serves
  // only to tell an unset TZ from an empty one.
  const char* saved = std::getenv("TZ");
  const std::string old = saved ? saved : "";
  ASSERT_EQ(setenv("TZ", "Europe/Moscow", 1), 0);
  struct Case {
    std::string start, end, want;
  } cases[] = {
      {"20270105T070000Z", "20270105T080000Z", "05 Jan 2027 10:00 - 11:00 MSK"},
      {"20270105T200000Z", "20270105T220000Z", "05 Jan 2027 23:00 -06 Jan 2027 01:00 MSK"},
      {"20270105T070000Z", "20270205T070000Z", "05 Jan 2027 10:00 -05 Feb 2027 10:00 MSK"},
      {"20270105", "20270106", "05 Jan 2027 00:00 -06 Jan 2027 00:00 MSK"},
      {"20270105T070000Z", "tomorrow", ""},
  };
  // Moscow is three hours ahead of UTC, so 20:00Z to 22:00Z becomes 23:00 to 01:00 of the next
  // day. Dates without a time stay at local midnight, and 5 January to 5 February is written with
  // both dates although the day number is equal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " " + c.end);
    auto cal = common::ical::Read("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:t\r\nDTSTART:" + c.start +
                                  "\r\nDTEND:" + c.end + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    ASSERT_TRUE(cal) << cal.error().Text();
    EXPECT_EQ(InviteTime(*cal), c.want);
  }
  if (saved)
    setenv("TZ", old.c_str(), 1);
  else
    unsetenv("TZ");
}

}  // namespace
}  // namespace orvo::engines::web::dav::caldav
