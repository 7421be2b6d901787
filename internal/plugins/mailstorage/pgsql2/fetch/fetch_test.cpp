/*
 * Checks how FETCH item lists are parsed and how parts of the reply are formatted, without a
 * database. A query is parsed into its chain of items, each item is turned into a short text, and
 * the joined text is compared with the expected one, so a table row can pin down a whole parse.
 * The remaining tests cover the mailbox prefix check, part paths, line ends and dates. The date
 * tests change the process's time zone and put it back.
 */
#include "internal/plugins/mailstorage/pgsql2/fetch/fetch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/fetch/items.h"

namespace orvo::plugins::mailstorage::pgsql2::fetch {
namespace {

// Forty lower-case hex digits, a form of prefix that the parser accepts.
const std::string kPrefix = "0123456789abcdef0123456789abcdef01234567";

std::string Path(const std::vector<std::int64_t>& p) { return partNToStr(p); }

// Two negative numbers stand for no range and print nothing. A range starting at 0 still prints,
// as in <0.100>.
std::string Range(std::int64_t s, std::int64_t l) {
  return s < 0 && l < 0 ? "" : fmt::format("<{}.{}>", s, l);
}

// A short text of what an item holds, to compare parses.
std::string Describe(const KW& k) {
  // Body items are looked into, since their keyword alone would not tell two parses apart; other
  // items are described by keyword and seen mark.
  if (auto* b = dynamic_cast<const fetchKWBody*>(&k)) {
    std::string out = b->Kw();
    // The structure form has no section or range to show, so it is marked {s} and the rest is
    // skipped.
    if (b->structure) {
      out += "{s}";
    } else {
      out += "[" + Path(b->partnum);
      if (b->section) {
        const KW& s = *b->section;
        out += "|" + s.Kw() + ":";
        if (auto* h = dynamic_cast<const fetchKWHeader*>(&s))
          out += Path(h->partN) + Range(h->setStart, h->setLen);
        if (auto* h = dynamic_cast<const fetchKWHeaderFields*>(&s))
          out += Path(h->partN) + fmt::format("({})", fmt::join(h->headers, ",")) +
                 Range(h->setStart, h->setLen);
        if (auto* m = dynamic_cast<const fetchKWMime*>(&s)) out += Path(m->partN);
        // A section keeps its own part path and range besides those of the body item.
        // BODY[2.TEXT]<5.10> therefore shows the range twice, and the 2 after TEXT rather than at
        // the front.
        if (auto* t = dynamic_cast<const fetchKWText*>(&s))
          out += Path(t->partN) + Range(t->setStart, t->setLen);
      }
      out += "]" + Range(b->setStart, b->setLen);
    }
    if (b->NeedSetSeen()) out += " seen";
    return out;
  }
  return k.Kw() + (k.NeedSetSeen() ? " seen" : "");
}

// A failed parse becomes text as well, so good and bad queries can share one table.
std::string Parse(const std::string& q) {
  auto chain = GenChainConstruct(q, kPrefix);
  if (!chain) return "error: " + chain.error().Text();
  std::vector<std::string> items;
  for (const auto& k : *chain) items.push_back(Describe(*k));
  return fmt::format("{}", fmt::join(items, "; "));
}

TEST(GenChainConstruct, ItemLists) {
  const std::string all = "FLAGS; INTERNALDATE; RFC822.SIZE; ENVELOPE";
  struct Case {
    std::string query, want;
  };
  // Some results are easy to misread. X-UID yields UID because the hyphen ends a word, while
  // RFC822.SIZE.X yields nothing because a dot does not. Empty brackets are tolerated after RFC822
  // but refused after FLAGS. A range without a length, such as <0>, is dropped. Header names are
  // upper-cased, and a double blank between two of them leaves an empty name, hence FROM,,TO.
  const Case cases[] = {
      // Macros, alone and in parentheses; never inside a list.
      {"ALL", all},
      {"all", all},
      {"(ALL)", all},
      {"FAST", "FLAGS; INTERNALDATE; RFC822.SIZE"},
      {"FULL", all + "; BODY{s}"},
      {"(ALL FLAGS)", "error: fetch. unknown kw"},
      // More than one item needs the parentheses around the whole list.
      {"FAST FLAGS", "error: fetch. unknown kw"},
      {"FLAGS BODY[]", "error: fetch. unknown kw"},
      {"(FLAGS ENVELOPE)x", "error: fetch. unknown kw"},
      {"FLAGS", "FLAGS"},
      {"(FLAGS)", "FLAGS"},
      // No item at all.
      {"(MODSEQ)", "error: fetch. unknown kw"},
      {"()", "error: fetch. unknown kw"},
      {"", "error: fetch. unknown kw"},
      // Unknown words are skipped; a word boundary is enough.
      {"(X-GM-LABELS FLAGS)", "FLAGS"},
      {"(X-UID FLAGS)", "UID; FLAGS"},
      {"(uid rfc822.size Flags)", "UID; RFC822.SIZE; FLAGS"},
      {"(RFC822.SIZE.X)", "error: fetch. unknown kw"},
      {"(RFC822 RFC822.HEADER RFC822.TEXT)", "RFC822 seen; RFC822.HEADER; RFC822.TEXT seen"},
      {"(BODYSTRUCTURE BODYSTRUCTURE.PEEK)", "BODYSTRUCTURE; BODYSTRUCTURE.PEEK"},
      // Arguments only where they belong; a range counts only after brackets.
      {"(ENVELOPE[1])", "error: fetch. unexpected param"},
      {"(FLAGS[]<0.5>)", "error: fetch. unexpected param"},
      {"(UID<0.5>)", "UID"},
      {"RFC822[]", "RFC822 seen"},
      {"(FLAGS BODY[]<0>)", "FLAGS; BODY[] seen"},
      // BODY without brackets: the short structure, marking nothing.
      {"BODY", "BODY{s}"},
      {"BODY.PEEK", "BODY.PEEK{s}"},
      // Sections and part paths.
      {"BODY[]", "BODY[] seen"},
      {"BODY[.]", "BODY[] seen"},
      {"BODY[1]", "BODY[1] seen"},
      {"BODY[1.]", "BODY[1] seen"},
      {"BODY[1.2.3]", "BODY[1.2.3] seen"},
      {"BODY[]<0.100>", "BODY[]<0.100> seen"},
      {"BODY[2.TEXT]<5.10>", "BODY[|TEXT:2<5.10>]<5.10> seen"},
      {"BODY[HEADER]", "BODY[|HEADER:] seen"},
      {"BODY.PEEK[1.2.HEADER]", "BODY.PEEK[|HEADER:1.2]"},
      {"BODY[1.MIME]", "BODY[|MIME:1] seen"},
      {"BODY[MIME]", "error: fetch. mime only for part"},
      {"body.peek[header.fields (from to)]", "BODY.PEEK[|HEADER.FIELDS:(FROM,TO)]"},
      {"BODY[HEADER.FIELDS.NOT (Received)]", "BODY[|HEADER.FIELDS.NOT:(RECEIVED)] seen"},
      {"BODY[HEADER.FIELDS ( From  To )]", "BODY[|HEADER.FIELDS:(FROM,,TO)] seen"},
      {"BODY[HEADER.FIELDS (X'Y)]", "BODY[|HEADER.FIELDS:(X'Y)] seen"},
      {"BODY[HEADER.FIELDS]", "error: fetch. no headers"},
      {"BODY[HEADER (From)]", "error: fetch. unexpected headers"},
      {"BODY[1.TEXT (x)]", "error: fetch. unexpected headers"},
      {"BODY[HEADER.FIELDS(From)]", "error: fetch. unknown body param"},
      {"BODY[ ]", "error: fetch. unknown body param"},
      {"BODY[FOO]", "error: fetch. unknown body param"},
      // A start beyond the 64-bit range is the largest value.
      {"BODY[]<99999999999999999999.5>", "BODY[]<9223372036854775807.5> seen"},
      // An unclosed bracket is no argument: the structure form.
      {"BODY[" + std::string(100000, 'a'), "BODY{s}"},
      {"(UID FLAGS BODY.PEEK[HEADER.FIELDS (From To)] BODY[TEXT])",
       "UID; FLAGS; BODY.PEEK[|HEADER.FIELDS:(FROM,TO)]; BODY[|TEXT:] seen"},
  };
  // The query is cut to 80 characters in the failure message, as one of them is over 100000 long.
  for (const auto& c : cases) EXPECT_EQ(Parse(c.query), c.want) << c.query.substr(0, 80);
}

// The prefix becomes part of table names in the SQL text, where it cannot be a bound parameter.
// Empty, quoted and upper-case prefixes must therefore fail at parsing, while sh_fol passes.
TEST(GenChainConstruct, OnlyAMailboxPrefixReachesTheStatement) {
  for (std::string bad : {"", "sh_fol\"; drop table x; --", "ABC"}) {
    auto chain = GenChainConstruct("(FLAGS)", bad);
    EXPECT_FALSE(chain) << bad;
  }
  EXPECT_TRUE(GenChainConstruct("(FLAGS)", "sh_fol"));
}

TEST(PartPath, TextAndNumbers) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> want;
  };
  // An empty piece is skipped, so 1..2 gives 1 and 2, but one bad piece voids the whole path: 1.x
  // gives nothing, not 1. A number too large for 64 bits counts as bad here, whereas the start of
  // a range is capped at the largest value.
  const Case cases[] = {
      {"", {}},         {"1", {1}}, {"1.", {1}}, {".1.2.", {1, 2}},
      {"1..2", {1, 2}}, {"x", {}},  {"1.x", {}}, {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(partNToIntSlice(c.text), c.want) << c.text;
  EXPECT_EQ(partNToStr({}), "");
  EXPECT_EQ(partNToStr({1, 2, 10}), "1.2.10");
}

TEST(Replies, BareLineEnds) {
  // The LF at the very start has no character before it and still gains a CR. The existing CR LF
  // is not doubled, and the lone CR at the end stays as it is.
  EXPECT_EQ(FixBareLF("\na\r\nb\nc\r"), "\r\na\r\nb\r\nc\r");
  EXPECT_EQ(FixBareLF(""), "");
}

// The time zone is state of the whole process, so the fixture restores it for the tests that
// follow.
class LocalZone : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library read the changed variable; without it the old zone could stay in use.
    tzset();
  }
  // A variable that was not set before is removed again, since an empty TZ is not the same as
  // none.
  void TearDown() override {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Saved when the fixture is constructed, before a test can call SetZone. The text is copied
  // because a later setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> old_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

// One instant is shown in three zones: 14:03:09 in UTC becomes 17:03:09 at +0300 and 10:33:09 at
// -0330. The last case catches a sign or minute error that whole-hour zones east of UTC would
// hide.
TEST_F(LocalZone, InternalDateInTheServersZone) {
  SetZone("UTC");
  EXPECT_EQ(FormatInternalDate(0), "01-Jan-1970 00:00:00 +0000");
  EXPECT_EQ(FormatInternalDate(1709647389), "05-Mar-2024 14:03:09 +0000");
  SetZone("Europe/Moscow");
  EXPECT_EQ(FormatInternalDate(0), "01-Jan-1970 03:00:00 +0300");
  EXPECT_EQ(FormatInternalDate(1709647389), "05-Mar-2024 17:03:09 +0300");
  SetZone("America/St_Johns");  // half-hour offsets, west of UTC
  EXPECT_EQ(FormatInternalDate(1709647389), "05-Mar-2024 10:33:09 -0330");
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::fetch
