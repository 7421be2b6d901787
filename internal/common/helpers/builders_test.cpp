/*
 * Checks the message builders in two ways: by the exact bytes they write, and by what Python's
 * email package reads back from those bytes. Parse runs one Python process over a batch of
 * messages and returns a JSON tree for each, in input order; Part walks down that tree, while
 * Header, Payload and Str turn a node into text to compare. Searches in the raw bytes pin spelling
 * that a parser would normalise away, such as spaces after a colon. Date texts depend on the time
 * zone of the process, so a test that compares one sets the zone first.
 */
#include "internal/common/helpers/builders.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <regex>
#include <span>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "tests/testsupport/python.h"

namespace orvo::common::helpers {
namespace {

namespace json = boost::json;

// The cast only views the chars as the unsigned bytes the encoder takes. The result serves both as
// transport to Python and as the expected body text in the tests.
std::string B64(std::string_view s) {
  return jsoncodec::Base64Encode(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// How Python's email package reads each message: a tree of parts with their
// media types, parameters, headers (decoded) and decoded payloads.
json::array Parse(const std::vector<std::string>& msgs) {
  // Messages cross to Python as base64 because a JSON string holds text, while a message is bytes
  // whose CR and LF must arrive unchanged.
  json::array in;
  for (const auto& m : msgs) in.emplace_back(B64(m));
  // A leaf gets a "payload" and a multipart gets "parts", never both, so asking a node for the
  // wrong one throws in at(). Each header name maps to the list of all its values, which makes a
  // repeated field visible. The payload is encoded again for the way back, since it may be binary.
  std::string out = testsupport::RunPython(R"(
import base64, email, email.policy, json, sys

def desc(m):
    d = {
        "type": m.get_content_type(),
        "charset": m.get_param("charset"),
        "method": m.get_param("method"),
        "boundary": m.get_boundary(),
        "filename": m.get_filename(),
        "headers": {k: [str(v) for v in m.get_all(k)] for k in dict.fromkeys(m.keys())},
        "defects": [type(x).__name__ for x in m.defects],
    }
    if m.is_multipart():
        d["parts"] = [desc(p) for p in m.get_payload()]
    else:
        d["payload"] = base64.b64encode(m.get_payload(decode=True) or b"").decode()
    return d

msgs = json.load(sys.stdin)
print(json.dumps([desc(email.message_from_bytes(base64.b64decode(m), policy=email.policy.default))
                  for m in msgs]))
)",
                                           json::serialize(in));
  // The array is returned by value, so it outlives the temporary that parse() gives.
  return json::parse(out).as_array();
}

// Starts a Python process for its single message; tests with several messages hand them to Parse
// together.
json::object Parse1(const std::string& msg) { return Parse({msg})[0].as_object(); }

// A parameter that Python did not find arrives as null. Giving it a text of its own turns that
// into a readable mismatch instead of an exception.
std::string Str(const json::value& v) {
  return v.is_null() ? "<null>" : std::string(v.as_string());
}

std::string Header(const json::object& part, std::string_view key) {
  const auto& h = part.at("headers").as_object();
  auto it = h.find(key);
  if (it == h.end()) return "<none>";
  const auto& vals = it->value().as_array();
  return vals.size() == 1 ? Str(vals[0]) : "<" + std::to_string(vals.size()) + " fields>";
}

// Undoes only the base64 added for the JSON transport; Python has already removed the part's own
// transfer encoding.
std::string Payload(const json::object& part) {
  auto b = jsoncodec::Base64Decode(std::string_view(part.at("payload").as_string())).value();
  return std::string(b.begin(), b.end());
}

// The reference points into m, so the parsed tree must stay alive while it is used. An index past
// the last part throws.
const json::object& Part(const json::object& m, std::size_t i) {
  return m.at("parts").as_array().at(i).as_object();
}

// Null, which stands for a part without a boundary, gives false. The expression must match the
// whole string: 60 lower-case hexadecimal digits and nothing else.
bool IsBoundary(const json::value& b) {
  static const std::regex hex("[0-9a-f]{60}");
  return b.is_string() && std::regex_match(std::string(b.as_string()), hex);
}

// The base64 body that follows the first base64 field after `after`: every
// line but the last holds 76 characters.
void ExpectBase64Lines(const std::string& msg, std::size_t after = 0) {
  // A failed ASSERT leaves only this helper, not the calling test, and it needs the void return
  // type.
  auto start = msg.find("Content-Transfer-Encoding: base64\r\n\r\n", after);
  ASSERT_NE(start, std::string::npos);
  start += std::strlen("Content-Transfer-Encoding: base64\r\n\r\n");
  // Base64 text contains no dash, so the first CRLF followed by two dashes is the delimiter of the
  // next part. Without one the body runs to the end of the message.
  auto end = msg.find("\r\n--", start);
  std::string body = msg.substr(start, end == std::string::npos ? std::string::npos : end - start);
  std::size_t pos = 0;
  for (;;) {
    auto nl = body.find("\r\n", pos);
    auto len = (nl == std::string::npos ? body.size() : nl) - pos;
    // Only the last line may be shorter. A body of 136 characters passes as 76 and 60; an empty
    // body passes as one line of length 0.
    if (nl == std::string::npos) {
      EXPECT_LE(len, 76u);
      break;
    }
    EXPECT_EQ(len, 76u) << "line at " << pos;
    pos = nl + 2;
  }
}

// Changes the zone for the whole process, and it stays changed for the tests that follow. tzset()
// makes the C library take up the new TZ value.
void UseUTC() {
  setenv("TZ", "UTC", 1);
  tzset();
}

// Tuesday, 5 March 2024, 14:07:09 UTC. The sum counts whole seconds and converts implicitly to
// MessageTime.
const auto kDate = std::chrono::sys_days{std::chrono::March / 5 / 2024} + std::chrono::hours(14) +
                   std::chrono::minutes(7) + std::chrono::seconds(9);

// The function cuts its input as it stands and does not encode it. Exactly 76 characters give one
// line with no CRLF after it; 136 give lines of 76 and 60.
TEST(LineFeededBase64, CutsAt76) {
  EXPECT_EQ(LineFeededBase64(""), "");
  EXPECT_EQ(LineFeededBase64(std::string(76, 'A')), std::string(76, 'A'));
  EXPECT_EQ(LineFeededBase64(std::string(136, 'A')),
            std::string(76, 'A') + "\r\n" + std::string(60, 'A'));
}

// The same instant is written in three zones: 14:07 UTC is 17:07 in Moscow.
TEST(MessageDate, RFC5322AtTheLocalOffset) {
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  EXPECT_EQ(MessageDate(kDate), "Tue, 05 Mar 2024 17:07:09 +0300");
  // A negative offset with a half hour checks the sign and the minutes: 14:07 less 3:30 is 10:37,
  // with summer time not yet begun on 5 March.
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  EXPECT_EQ(MessageDate(kDate), "Tue, 05 Mar 2024 10:37:09 -0330");
  UseUTC();
  EXPECT_EQ(MessageDate(kDate), "Tue, 05 Mar 2024 14:07:09 +0000");
}

TEST(NewSimpleMessage, ReadsBackInPython) {
  UseUTC();
  // 100 bytes become 136 base64 characters, enough for one full line and a second one of 60.
  std::string text(100, 'x');
  auto raw = NewSimpleMessage("robot@example.org", {"a@example.org", "b@example.org"},
                              "Напоминание", text, kDate);
  EXPECT_NE(raw.find("\r\n\r\n" + B64(text).substr(0, 76) + "\r\n" + B64(text).substr(76)),
            std::string::npos);
  // No CRLF follows the last body line.
  EXPECT_TRUE(raw.ends_with(B64(text).substr(76)));
  EXPECT_NE(raw.find("Content-Type: text/plain; charset=\"utf-8\"\r\n"), std::string::npos);
  // Recipients are joined by a bare comma on the wire; the space in the parsed value below is
  // added by Python.
  EXPECT_NE(raw.find("To: a@example.org,b@example.org\r\n"), std::string::npos);
  EXPECT_NE(raw.find("Subject: =?utf-8?q?"), std::string::npos);

  auto m = Parse1(raw);
  EXPECT_EQ(Str(m.at("type")), "text/plain");
  EXPECT_EQ(Str(m.at("charset")), "utf-8");
  EXPECT_EQ(Header(m, "Subject"), "Напоминание");
  EXPECT_EQ(Header(m, "From"), "robot@example.org");
  EXPECT_EQ(Header(m, "To"), "a@example.org, b@example.org");
  EXPECT_EQ(Header(m, "MIME-Version"), "1.0");
  EXPECT_EQ(Header(m, "Date"), "Tue, 05 Mar 2024 14:07:09 +0000");
  EXPECT_EQ(Payload(m), text);
  EXPECT_TRUE(m.at("defects").as_array().empty());
}

TEST(NewSimpleMessage, Subjects) {
  // ASCII text goes out as it is, an empty subject keeps its field, and quotes lead to a quoted
  // string with backslashes. The Russian subject with a comma uses the b encoding, whereas the one
  // without a comma in ReadsBackInPython uses q.
  struct Case {
    std::string_view subject, field;
  } cases[] = {
      {"Meeting", "Subject: Meeting\r\n"},
      {"", "Subject: \r\n"},
      {"say \"hi\"", "Subject: \"say \\\"hi\\\"\"\r\n"},
      {"Отчёт, итоги", "Subject: =?utf-8?b?"},
  };
  for (const auto& c : cases) {
    auto raw = NewSimpleMessage("a@b", {"c@d"}, c.subject, "t", kDate);
    EXPECT_NE(raw.find(c.field), std::string::npos) << c.subject << "\n" << raw;
  }
  // An empty text ends the message right after the header.
  EXPECT_TRUE(NewSimpleMessage("a@b", {"c@d"}, "s", "", kDate).ends_with("\r\n\r\n"));
}

TEST(NewHTMLMessage, TwoAlternatives) {
  UseUTC();
  auto raw = NewHTMLMessage("robot@example.org", {"a@example.org"}, "Weekly report",
                            "<p>Привет</p>", "Привет", kDate);
  // Pins the spacing of this builder's fields: two blanks after "Subject:" and none after
  // "Content-Type:". Python reads both as usual, so only the raw bytes show it.
  EXPECT_NE(raw.find("\r\nSubject:  Weekly report\r\n"), std::string::npos);
  EXPECT_NE(raw.find("\r\nContent-Type:text/html; charset=utf-8;\r\n"), std::string::npos);
  auto m = Parse1(raw);
  EXPECT_EQ(Str(m.at("type")), "multipart/alternative");
  EXPECT_TRUE(IsBoundary(m.at("boundary"))) << m.at("boundary");
  // Must stop the test on a wrong count, because the checks below index the parts. The plain text
  // comes first and the HTML second, as mail readers prefer the last alternative they can show.
  ASSERT_EQ(m.at("parts").as_array().size(), 2u);
  EXPECT_EQ(Str(Part(m, 0).at("type")), "text/plain");
  EXPECT_EQ(Str(Part(m, 0).at("charset")), "utf-8");
  EXPECT_EQ(Payload(Part(m, 0)), "Привет");
  EXPECT_EQ(Str(Part(m, 1).at("type")), "text/html");
  EXPECT_EQ(Str(Part(m, 1).at("charset")), "utf-8");
  EXPECT_EQ(Payload(Part(m, 1)), "<p>Привет</p>");
  EXPECT_EQ(Header(m, "Subject"), "Weekly report");
  EXPECT_EQ(Header(m, "Date"), "Tue, 05 Mar 2024 14:07:09 +0000");
  ExpectBase64Lines(raw);
}

TEST(NewCalendarInviteMessage, CalendarTwiceOrNotAtAll) {
  // The data names the method PUBLISH, yet the part is expected to say REQUEST, so the builder
  // does not take the method from the data. The 350 bytes become 468 base64 characters: six full
  // lines and one of 12.
  std::string ics =
      "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\n" + std::string(300, 'X') + "\r\nEND:VCALENDAR\r\n";
  auto with =
      NewCalendarInviteMessage("Планёрка", "calendars@example.org",
                               {"a@example.org", "b@example.org"}, ics, "<b>html</b>", "plain");
  auto without = NewCalendarInviteMessage("Standup", "calendars@example.org", {"a@example.org"}, "",
                                          "<b>html</b>", "plain");
  auto parsed = Parse({with, without});

  const auto& m = parsed[0].as_object();
  EXPECT_EQ(Str(m.at("type")), "multipart/mixed");
  EXPECT_EQ(Header(m, "Subject"), "Планёрка");
  ASSERT_EQ(m.at("parts").as_array().size(), 2u);
  const auto& alt = Part(m, 0);
  EXPECT_EQ(Str(alt.at("type")), "multipart/alternative");
  EXPECT_TRUE(IsBoundary(m.at("boundary")));
  EXPECT_TRUE(IsBoundary(alt.at("boundary")));
  // The alternative is nested in the mixed part; with equal boundaries its delimiters would also
  // be taken for those of the outer part.
  EXPECT_NE(Str(m.at("boundary")), Str(alt.at("boundary")));
  ASSERT_EQ(alt.at("parts").as_array().size(), 3u);
  EXPECT_EQ(Payload(Part(alt, 0)), "plain");
  EXPECT_EQ(Payload(Part(alt, 1)), "<b>html</b>");
  EXPECT_EQ(Str(Part(alt, 2).at("type")), "text/calendar");
  EXPECT_EQ(Str(Part(alt, 2).at("method")), "REQUEST");
  EXPECT_EQ(Str(Part(alt, 2).at("charset")), "utf-8");
  EXPECT_EQ(Payload(Part(alt, 2)), ics);
  const auto& att = Part(m, 1);
  EXPECT_EQ(Str(att.at("type")), "application/ics");
  EXPECT_EQ(Str(att.at("filename")), "invite.ics");
  EXPECT_EQ(Payload(att), ics);
  // Starts at the calendar part, since the bodies before it fit on a single line and would prove
  // nothing about cutting.
  ExpectBase64Lines(with, with.find("text/calendar"));

  const auto& n = parsed[1].as_object();
  // Without calendar data the outer multipart/mixed stays, holding only the alternative with its
  // plain and HTML parts.
  ASSERT_EQ(n.at("parts").as_array().size(), 1u);
  EXPECT_EQ(Part(n, 0).at("parts").as_array().size(), 2u);
  for (const auto& p : parsed) EXPECT_TRUE(p.at("defects").as_array().empty());
}

TEST(NewHTMLMessageWithAttachments, PartsInOrder) {
  std::string binary;
  // Keeps the low eight bits of each product. As 7 is odd, 1000 steps pass through all 256 byte
  // values, NUL, CR and LF included. Encoded, the bytes take 1336 characters: 17 full lines and
  // one of 44.
  for (int i = 0; i < 1000; ++i) binary += static_cast<char>(i * 7);
  auto raw = NewHTMLMessageWithAttachments(
      "me@example.org", {"a@example.org"}, {"c1@example.org", "c2@example.org"}, "Files",
      "<i>see</i>", "see",
      {{"отчёт.pdf", "application/pdf", binary}, {"b.txt", "text/plain", "b"}});
  // Neither copy recipients nor attachments, to show that the Cc field is then left out.
  auto bare = NewHTMLMessageWithAttachments("me@example.org", {"a@example.org"}, {}, "Files",
                                            "<i>see</i>", "see", {});
  EXPECT_EQ(bare.find("\r\nCc:"), std::string::npos);
  EXPECT_NE(raw.find("\r\nCc: c1@example.org,c2@example.org\r\n"), std::string::npos);

  auto m = Parse1(raw);
  EXPECT_EQ(Str(m.at("type")), "multipart/mixed");
  ASSERT_EQ(m.at("parts").as_array().size(), 3u);
  EXPECT_EQ(Str(Part(m, 0).at("type")), "multipart/alternative");
  EXPECT_EQ(Payload(Part(Part(m, 0), 0)), "see");
  EXPECT_EQ(Payload(Part(Part(m, 0), 1)), "<i>see</i>");
  EXPECT_EQ(Str(Part(m, 1).at("type")), "application/pdf");
  EXPECT_EQ(Str(Part(m, 1).at("filename")), "отчёт.pdf");
  EXPECT_EQ(Payload(Part(m, 1)), binary);
  EXPECT_EQ(Str(Part(m, 2).at("filename")), "b.txt");
  EXPECT_EQ(Payload(Part(m, 2)), "b");
  EXPECT_EQ(Header(m, "Cc"), "c1@example.org, c2@example.org");
  // Skips the short text bodies, so that the lines of the long attachment are the ones measured.
  ExpectBase64Lines(raw, raw.find("application/pdf"));
}

// Senders, recipients, subjects, file names and content types come from
// users; none of them may add a field of its own.
TEST(Builders, LineBreaksInValuesAddNoFields) {
  // Each value carries a different Bcc address, so a failing message shows which one got through.
  // Both CRLF and a lone LF are tried as the break.
  std::string evilFrom = "me@example.org\r\nBcc: spy1@evil.example";
  std::vector<std::string> evilTo = {"a@example.org\nBcc: spy2@evil.example"};
  std::string evilSubject = "Hi\r\nBcc: spy3@evil.example";
  // The order matters below: index 3 is the message with the attachment.
  auto parsed = Parse({
      NewSimpleMessage(evilFrom, evilTo, evilSubject, "t", kDate),
      NewHTMLMessage(evilFrom, evilTo, evilSubject, "h", "p", kDate),
      NewCalendarInviteMessage(evilSubject, evilFrom, evilTo, "ics", "h", "p"),
      NewHTMLMessageWithAttachments(
          evilFrom, evilTo, {"c@example.org\r\nBcc: spy4@evil.example"}, evilSubject, "h", "p",
          {{"a\r\nX-Evil: 1\r\n\r\n\"; name=x.exe", "text/plain\r\nX-Evil: 2", "body"}}),
  });
  for (const auto& v : parsed) {
    const auto& m = v.as_object();
    EXPECT_EQ(Header(m, "Bcc"), "<none>");
    EXPECT_EQ(Header(m, "X-Evil"), "<none>");
  }
  // Part 0 holds the text alternatives, so the attachment is part 1. Its own header is checked
  // too, because the file name and the content type are written there and not in the message
  // header.
  const auto& att = Part(parsed[3].as_object(), 1);
  EXPECT_EQ(Header(att, "X-Evil"), "<none>");
  EXPECT_EQ(Payload(att), "body");
  // The name travels whole, RFC 2231-encoded, and reads back as it was.
  EXPECT_EQ(Str(att.at("filename")), "a\r\nX-Evil: 1\r\n\r\n\"; name=x.exe");
  auto raw = NewHTMLMessageWithAttachments("me@example.org", {"a@example.org"}, {}, "s", "h", "p",
                                           {{"a\r\nb.txt", "text/plain", "x"}});
  // Shows the encoded form itself: CR becomes %0D and LF becomes %0A, so the file name stays on
  // one header line.
  EXPECT_NE(raw.find("Content-Disposition: attachment; filename*=utf-8''a%0D%0Ab.txt\r\n"),
            std::string::npos)
      << raw;
}

}  // namespace
}  // namespace orvo::common::helpers
