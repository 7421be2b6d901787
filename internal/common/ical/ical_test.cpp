/*
 * Tests reading, writing and the failures of both with literal texts and trees. One corpus,
 * kCorpus, serves two tests: the first checks the tree that Read gives for it, the second writes
 * that tree, reads the result again and compares trees and texts. The remaining tests use small
 * inputs for quoting, line ends, blank lines and exact error messages. Lines builds CRLF text for
 * inputs and expected output, and Physical takes written text apart again so that the folds can be
 * checked line by line.
 */
#include "internal/common/ical/ical.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::common::ical {
namespace {

// Ends each entry with CRLF, the last one too, as the writer does; the expected texts depend on
// that.
std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// Every physical line of the text, without its CRLF; fails the test when a
// line ends otherwise.
std::vector<std::string> Physical(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "unterminated last line";
    // EXPECT_NE does not stop the test. Without the break, pos would become npos + 2, which wraps
    // to 1, and the loop would go on.
    if (end == std::string::npos) break;
    std::string l = text.substr(pos, end - pos);
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    out.push_back(l);
    pos = end + 2;
  }
  return out;
}

// 200 octets of value, with two-octet characters where a fold at 75 would
// otherwise cut one in half.
std::string LongValue() {
  // Each unit is four octets, so the first loop stops at 192, after 48 units, and eight x bring it
  // to 200.
  std::string v;
  while (v.size() < 190) v += "ab\xc3\xa9";  // "abé"
  while (v.size() < 200) v += 'x';
  return v;
}

// Mixes what Read has to even out: names in lower case, folds opened by a blank and by a tab,
// quoted parameters, two values in one MEMBER, and an X-LONG line far over 75 octets that comes
// unfolded. In DESCRIPTION the line with two blanks loses one to the fold and keeps the other as
// the space between "because" and "it"; the tab line joins "ne" and "wline".
const std::string kCorpus = Lines({
    "BEGIN:VCALENDAR",
    "VERSION:2.0",
    "PRODID:-//Orvo test//EN",
    "BEGIN:VTIMEZONE",
    "TZID:Europe/Moscow",
    "BEGIN:STANDARD",
    "DTSTART:19700101T000000",
    "TZOFFSETFROM:+0300",
    "TZOFFSETTO:+0300",
    "TZNAME:MSK",
    "END:STANDARD",
    "END:VTIMEZONE",
    "begin:vevent",
    "UID:event-1@example.org",
    "DTSTAMP:20240101T090000Z",
    "dtstart;tzid=Europe/Moscow:20240110T100000",
    "DTEND;TZID=Europe/Moscow:20240110T110000",
    "SUMMARY:Встреча по проекту — обсуждение",
    "DESCRIPTION:A long description that is folded over several lines because",
    "  it is longer than seventy-five octets\\, with an escaped comma\\nand a ne",
    "\twline",
    "ORGANIZER;CN=\"Doe, Jane\";SENT-BY=\"mailto:boss@example.org\":mailto:jane@e",
    " xample.org",
    "ATTENDEE;CN=Bob;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:bob@example.org",
    "ATTENDEE;MEMBER=\"mailto:team@example.org\",\"mailto:dev@example.org\";CN=\"a;b:c\":mailto:"
    "carol@example.org",
    "X-ORVO-NOTE;X-KIND=test:value with: colon; semicolon",
    "X-LONG:" + LongValue(),
    "CATEGORIES:WORK,PROJECT",
    "BEGIN:VALARM",
    "ACTION:DISPLAY",
    "TRIGGER:-PT15M",
    "DESCRIPTION:Reminder",
    "END:VALARM",
    "BEGIN:VALARM",
    "ACTION:AUDIO",
    "TRIGGER;RELATED=END:PT0S",
    "END:VALARM",
    "end:VEVENT",
    "END:VCALENDAR",
});

TEST(ICal, ReadsTheTreeWithNamesUpperCasedAndValuesAsWritten) {
  auto cal = Read(kCorpus);
  ASSERT_TRUE(cal) << cal.error().Text();
  EXPECT_EQ(cal->Name, "VCALENDAR");
  ASSERT_EQ(cal->Children.size(), 2u);
  EXPECT_EQ(cal->Children[0].Name, "VTIMEZONE");
  ASSERT_EQ(cal->Children[0].Children.size(), 1u);
  EXPECT_EQ(cal->Children[0].Children[0].Name, "STANDARD");

  const Component& ev = cal->Children[1];
  EXPECT_EQ(ev.Name, "VEVENT");
  ASSERT_EQ(ev.Children.size(), 2u);
  EXPECT_EQ(ev.Children[0].Name, "VALARM");
  // The value END belongs to a parameter here; only a property named END closes a component.
  EXPECT_EQ(ev.Children[1].First("TRIGGER")->ParamValue("RELATED"), "END");

  // Written as "dtstart;tzid=" in the corpus, so both names must have been upper-cased, while the
  // value keeps its case.
  const Prop* start = ev.First("DTSTART");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->Name, "DTSTART");
  ASSERT_EQ(start->Params.size(), 1u);
  EXPECT_EQ(start->Params[0].Name, "TZID");
  EXPECT_EQ(start->Params[0].Values, std::vector<std::string>{"Europe/Moscow"});

  // The backslashes are doubled for C++ only: the value still holds backslash-comma and
  // backslash-n as two characters each, not a comma and a line break.
  EXPECT_EQ(ev.First("DESCRIPTION")->Value,
            "A long description that is folded over several lines because it is longer than "
            "seventy-five octets\\, with an escaped comma\\nand a newline");
  EXPECT_EQ(ev.First("SUMMARY")->Value, "Встреча по проекту — обсуждение");

  const Prop* org = ev.First("ORGANIZER");
  EXPECT_EQ(org->Value, "mailto:jane@example.org");
  EXPECT_EQ(org->ParamValue("cn"), "Doe, Jane");
  EXPECT_EQ(org->ParamValue("SENT-BY"), "mailto:boss@example.org");

  const auto* attendees = ev.Get("attendee");
  ASSERT_NE(attendees, nullptr);
  ASSERT_EQ(attendees->size(), 2u);
  const Prop& carol = (*attendees)[1];
  EXPECT_EQ(*carol.ParamValues("MEMBER"),
            (std::vector<std::string>{"mailto:team@example.org", "mailto:dev@example.org"}));
  EXPECT_EQ(carol.ParamValue("CN"), "a;b:c");

  // Only the first ":" outside the parameters separates; later ones belong to the value.
  EXPECT_EQ(ev.First("X-ORVO-NOTE")->Value, "value with: colon; semicolon");
  EXPECT_EQ(ev.First("X-LONG")->Value, LongValue());
  EXPECT_EQ(ev.First("CATEGORIES")->Value, "WORK,PROJECT");

  // Properties keep the order in which their names first appeared.
  std::vector<std::string> names;
  for (const auto& l : ev.Props) names.push_back(l.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"UID", "DTSTAMP", "DTSTART", "DTEND", "SUMMARY",
                                             "DESCRIPTION", "ORGANIZER", "ATTENDEE", "X-ORVO-NOTE",
                                             "X-LONG", "CATEGORIES"}));
}

TEST(ICal, WritesFoldedCRLFLinesThatReadBackToTheSameTree) {
  auto cal = Read(kCorpus);
  ASSERT_TRUE(cal) << cal.error().Text();
  auto text = Write(*cal);
  ASSERT_TRUE(text) << text.error().Text();

  // Without this flag the checks on continuation lines could pass because there were none.
  bool folded = false;
  for (const auto& l : Physical(*text)) {
    EXPECT_LE(l.size(), 75u) << l;
    if (l.starts_with(" ")) {
      folded = true;
      // A fold never starts inside a UTF-8 character.
      ASSERT_GT(l.size(), 1u);
      // A byte of the form 10xxxxxx continues a character; one right after the blank would mean a
      // split.
      EXPECT_NE(static_cast<unsigned char>(l[1]) & 0xC0, 0x80) << l;
    }
  }
  EXPECT_TRUE(folded);

  auto again = Read(*text);
  ASSERT_TRUE(again) << again.error().Text();
  // Trees are compared, not the text with kCorpus: the writer folds at its own places and the
  // names are now in upper case, so the two texts differ.
  EXPECT_EQ(*again, *cal);
  auto text2 = Write(*again);
  ASSERT_TRUE(text2);
  EXPECT_EQ(*text2, *text);
}

TEST(ICal, QuotesParameterValuesOnlyWhenTheyNeedIt) {
  Component c{"VCALENDAR", {}, {}};
  // CN is quoted for its comma and the first MEMBER for its colon, while "plain" beside it stays
  // bare, as quoting is decided per value. The line up to ":m" is exactly 75 octets, which is why
  // the fold falls inside "mailto".
  c.Add(Prop{"ATTENDEE",
             {{"CN", {"Doe, Jane"}},
              {"MEMBER", {"mailto:a@x.org", "plain"}},
              {"ROLE", {"CHAIR"}},
              {"X-EMPTY", {""}}},
             "mailto:jane@x.org"});
  auto text = Write(c);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(
      *text,
      Lines({"BEGIN:VCALENDAR",
             "ATTENDEE;CN=\"Doe, Jane\";MEMBER=\"mailto:a@x.org\",plain;ROLE=CHAIR;X-EMPTY=:m",
             " ailto:jane@x.org", "END:VCALENDAR"}));
}

TEST(ICal, LineEndsAndBlankLinesAreRead) {
  // Bare LF ends, a fold and trailing blank lines in one text; the fold joins "2.0" and "SUFFIX"
  // without a space.
  auto lf = Read("BEGIN:VCALENDAR\nVERSION:2.0\n SUFFIX\nEND:VCALENDAR\n\n\n");
  ASSERT_TRUE(lf) << lf.error().Text();
  EXPECT_EQ(lf->First("VERSION")->Value, "2.0SUFFIX");
  // The byte order mark has to go, or the first name would be refused as invalid; the last line
  // has no line break.
  auto noFinalBreak = Read(
      "\xEF\xBB\xBF"
      "BEGIN:VCALENDAR\r\nEND:VCALENDAR");
  ASSERT_TRUE(noFinalBreak) << noFinalBreak.error().Text();
  EXPECT_TRUE(noFinalBreak->Props.empty());
}

TEST(ICal, MalformedInputFailsWithItsLine) {
  struct Case {
    std::string name;
    std::string text;
    // The full message, line number included; numbers count physical lines, so a blank line moves
    // them on too.
    std::string error;
  } cases[] = {
      {"no END", Lines({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:1", "END:VEVENT"}),
       "ical: missing END:VCALENDAR"},
      {"no END of an inner component", Lines({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:1"}),
       "ical: missing END:VEVENT"},
      {"line without a colon", Lines({"BEGIN:VCALENDAR", "SUMMARY Lunch", "END:VCALENDAR"}),
       "ical: line 2: no \":\" in the content line"},
      {"parameters without a colon",
       Lines({"BEGIN:VCALENDAR", "DTSTART;TZID=UTC", "END:VCALENDAR"}),
       "ical: line 2: no \":\" in the content line"},
      {"fold at the start", Lines({" BEGIN:VCALENDAR", "END:VCALENDAR"}),
       "ical: line 1: a folded line continues no content line"},
      {"fold after a blank line",
       Lines({"BEGIN:VCALENDAR", "SUMMARY:a", "", " b", "END:VCALENDAR"}),
       "ical: line 4: a folded line continues no content line"},
      {"END of another component",
       Lines({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "END:VTODO", "END:VCALENDAR"}),
       "ical: line 3: END:VTODO closes BEGIN:VEVENT"},
      {"END without BEGIN", Lines({"END:VCALENDAR"}), "ical: line 1: END outside a component"},
      {"property before BEGIN", Lines({"VERSION:2.0", "BEGIN:VCALENDAR", "END:VCALENDAR"}),
       "ical: line 1: property VERSION outside a component"},
      {"text after the end", Lines({"BEGIN:VCALENDAR", "END:VCALENDAR", "BEGIN:VCALENDAR"}),
       "ical: line 3: text after the end of the calendar"},
      {"not a calendar", Lines({"BEGIN:VCARD", "END:VCARD"}),
       "ical: line 1: the object is a VCARD, not a VCALENDAR"},
      {"empty", "\r\n", "ical: no calendar in the text"},
      {"empty name", Lines({"BEGIN:VCALENDAR", ":x", "END:VCALENDAR"}),
       "ical: line 2: empty property name"},
      {"bad name", Lines({"BEGIN:VCALENDAR", "SUM MARY:x", "END:VCALENDAR"}),
       "ical: line 2: invalid property name \"SUM MARY\""},
      {"parameter without =", Lines({"BEGIN:VCALENDAR", "DTSTART;TZID:x", "END:VCALENDAR"}),
       "ical: line 2: parameter \"TZID\" without \"=\""},
      {"unterminated quote", Lines({"BEGIN:VCALENDAR", "X-A;CN=\"Doe:x", "END:VCALENDAR"}),
       "ical: line 2: unterminated quoted parameter value"},
      {"text after a quote", Lines({"BEGIN:VCALENDAR", "X-A;CN=\"Doe\"x:y", "END:VCALENDAR"}),
       "ical: line 2: text after a quoted parameter value"},
      {"control character",
       Lines({"BEGIN:VCALENDAR",
              "X-A:a\x01"
              "b",
              "END:VCALENDAR"}),
       "ical: line 2: control character in the content line"},
  };
  for (const auto& c : cases) {
    auto r = Read(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }

  std::string deep;
  for (int i = 0; i < 40; i++) deep += i == 0 ? "BEGIN:VCALENDAR\r\n" : "BEGIN:X-NEST\r\n";
  auto r = Read(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ical: line 17: components nested too deep");
}

TEST(ICal, TheWriterRefusesWhatTheTextCannotCarry) {
  struct Case {
    std::string name;
    Prop prop;
    std::string error;
  } cases[] = {
      {"line break in a value",
       {"SUMMARY", {}, "a\r\nATTENDEE:mailto:x@y"},
       "ical: control character in the value of SUMMARY"},
      {"double quote in a parameter",
       {"ATTENDEE", {{"CN", {"a\"b"}}}, "mailto:x@y"},
       "ical: double quote in parameter CN of ATTENDEE"},
      {"line break in a parameter",
       {"ATTENDEE", {{"CN", {"a\nb"}}}, "mailto:x@y"},
       "ical: control character in parameter CN of ATTENDEE"},
      {"empty property name", {"", {}, "x"}, "ical: invalid property name \"\""},
      {"bad parameter name",
       {"X-A", {{"C N", {"x"}}}, "x"},
       "ical: invalid parameter name \"C N\" in X-A"},
  };
  for (const auto& c : cases) {
    Component cal{"VCALENDAR", {}, {}};
    cal.Add(c.prop);
    // BEGIN:VCALENDAR is already built when the property is refused; "kept" shows that none of it
    // reaches out.
    std::string out = "kept";
    EXPECT_EQ(WriteTo(out, cal).Text(), c.error) << c.name;
    EXPECT_EQ(out, "kept") << c.name;
  }
  Component noName{"", {}, {}};
  EXPECT_EQ(Write(noName).error().Text(), "ical: invalid component name \"\"");
}

}  // namespace
}  // namespace orvo::common::ical
