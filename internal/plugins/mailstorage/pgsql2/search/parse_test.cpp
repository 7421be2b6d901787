/*
 * Checks the way from IMAP search text to SQL condition without a database. The Parse tests go
 * through Run, which parses a query against a fixed folder, asks the tree for its condition and
 * hands back the condition text, the bound strings and the number of CTEs for comparison with a
 * table. A refused query comes back as the error of the same result, which the error and nesting
 * tests examine. Run makes its own Params, so no case sees values bound by another. The last test
 * calls the date, number and set-token readers directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/search/keys.h"
#include "internal/plugins/mailstorage/pgsql2/search/search.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"
#include "internal/types/nesting.h"

namespace orvo::plugins::mailstorage::pgsql2::search {
namespace {

namespace trace = common::trace;
using common::dbi::types::Value;

// A folder of 10 messages whose next UID is 21.
class view : public ifaces::MBox {
 public:
  std::string Domain() override { return "example.org"; }
  // Stands for "*" in sequence sets: 4:* ends at 10, while 999 lies past the end and becomes
  // (false).
  orvo::Result<std::uint64_t> GetCurrentMsgCount(const Context&) override { return 10; }
  // The highest UID in use is one less, so UID 5:* ends at 20 and UID 25 selects nothing.
  orvo::Result<std::uint64_t> GetUidNext(const Context&) override { return 21; }
  std::string Name() override { return "INBOX"; }
  std::string Prefix() override { return prefix; }
  std::vector<std::uint64_t> Recent() override { return {}; }

  std::string prefix = tools::GetPrefix("parse@example.org");
};

struct Composed {
  std::string cond;  // with flag tests written as the flag's name
  std::vector<std::string> values;
  std::size_t ctes = 0;
};

class Parse : public ::testing::Test {
 protected:
  // A parse error is passed on, while a tree without a condition gives an empty Composed, so a
  // test can tell a refused query from one that contributes nothing.
  orvo::Result<Composed> Run(const std::string& q) {
    auto root = CondChainConstruct(ctx, q, mbox);
    if (!root) return Fail(root.error());
    Params params;
    // Takes the first slot as in the search statement, so the loop over the values starts at 1 and
    // returns just what the query bound.
    params.Bind(std::string("INBOX"));
    auto c = (*root)->Condition(params);
    Composed out;
    if (!c) return out;
    out.cond = c->Condition;
    for (const char* f : {"seen", "flagged", "deleted", "draft", "answered"}) {
      // The CTE name carries the MD5 of the flag with its backslash, such as \seen. Putting the
      // bare name in place of the whole null test keeps the tables readable and still pins that
      // exact SQL text.
      const std::string test =
          "(\"with_flag_" + md5Hex(std::string("\\") + f) + "\".id is not null)";
      // Starts over after each replacement; this ends because the short name does not contain the
      // longer test.
      for (auto at = out.cond.find(test); at != std::string::npos; at = out.cond.find(test))
        out.cond.replace(at, test.size(), f);
    }
    for (std::size_t i = 1; i < params.values().size(); ++i) {
      const auto& s = params.values()[i].storage();
      out.values.push_back(std::holds_alternative<std::string>(s) ? std::get<std::string>(s)
                                                                  : "<other>");
    }
    out.ctes = c->CTEs.size();
    return out;
  }

  Context ctx = Context::Background();
  // The tree must not outlive its folder view; the root is local to Run, so this member outlasts
  // it.
  view mbox;
};

TEST_F(Parse, OperatorsGroupsAndSets) {
  struct Case {
    std::string query, cond;
    std::vector<std::string> values;
  };
  // OR takes exactly the next two operands and whatever follows is joined with "and", hence
  // UNDELETED outside the first OR. A lone condition gets no extra parentheses, so ((SEEN)) is
  // plain seen. Dates are UTC days in Unix seconds: ON 29-Feb-2024 runs from 1709164800 to
  // 1709251199, which is 86399 seconds later and still inside the day.
  const std::vector<Case> cases = {
      {"OR SEEN FLAGGED UNDELETED",
       "((seen or flagged) and (not deleted))",
       {"\\seen", "\\flagged", "\\deleted"}},
      {"NOT OR SEEN FLAGGED", "not ((seen or flagged))", {"\\seen", "\\flagged"}},
      {"OR (SEEN FLAGGED) DRAFT",
       "((seen and flagged) or draft)",
       {"\\seen", "\\flagged", "\\draft"}},
      {"or not seen (flagged)", "(not (seen) or flagged)", {"\\seen", "\\flagged"}},
      {"OR OR SEEN DRAFT NOT ANSWERED",
       "((seen or draft) or not (answered))",
       {"\\seen", "\\draft", "\\answered"}},
      // A chain of ORs in the second place is one OR of all its terms.
      {"OR SEEN OR DRAFT OR FLAGGED ANSWERED DELETED",
       "((seen or draft or flagged or answered) and deleted)",
       {"\\seen", "\\draft", "\\flagged", "\\answered", "\\deleted"}},
      {"OR SEEN OR OR DRAFT FLAGGED ANSWERED",
       "(seen or (draft or flagged) or answered)",
       {"\\seen", "\\draft", "\\flagged", "\\answered"}},
      {"((SEEN))", "seen", {"\\seen"}},
      {"SEEN OLD", "seen", {"\\seen"}},
      {"UNSEEN NEW", "(not seen)", {"\\seen"}},
      {"SEEN OR UNSEEN SEEN", "(seen and ((not seen) or seen))", {"\\seen"}},
      {"ALL", "(true)", {}},
      {"1:5", "(((m.num >= 1) and (m.num <= 5)))", {}},
      {"*", "((m.num in (10)))", {}},
      {"2,4:* SEEN", "(((m.num in (2)) or ((m.num >= 4) and (m.num <= 10))) and seen)", {"\\seen"}},
      // A set that selects nothing selects nothing wherever it stands.
      {"999 SEEN", "((false) and seen)", {"\\seen"}},
      {"OR 999 SEEN", "((false) or seen)", {"\\seen"}},
      {"NOT 999", "not ((false))", {}},
      // Any Unicode digit makes a set token; the set then drops what it cannot read.
      {"\xd9\xa1", "(false)", {}},
      {"UID 5:*", "(((m.uid >= 5) and (m.uid <= 20)))", {}},
      {"UID 25", "(false)", {}},
      {"LARGER 100 SMALLER 200", "((m.size > 100) and (m.size < 200))", {}},
      {"SINCE 1-Jan-2024", "(m.date >= 1704067200)", {}},
      {"BEFORE 1-jan-2024", "(m.date < 1704067200)", {}},
      {"ON 29-Feb-2024", "(m.date >= 1709164800 and m.date <= 1709251199)", {}},
  };
  for (const auto& c : cases) {
    auto r = Run(c.query);
    ASSERT_TRUE(r) << c.query << ": " << r.error().Text();
    EXPECT_EQ(r->cond, c.cond) << c.query;
    EXPECT_EQ(r->values, c.values) << c.query;
  }
}

TEST_F(Parse, ArgumentsQuotedStringsAndCharsets) {
  struct Case {
    std::string query;
    std::vector<std::string> values;
  };
  // Header names are bound in lower case before their text, while BODY and TEXT bind the text
  // alone. Quoted text is rebuilt from tokens: a run of blanks shrinks to one and parentheses
  // stand apart, so "(x)" is bound as "( x )". The two KEYWORD spellings fold to one value, which
  // is bound once.
  const std::vector<Case> cases = {
      {"subject hello", {"subject", "hello"}},
      {"SUBJECT \"two  words\"", {"subject", "two words"}},
      {"SUBJECT \"(x)\"", {"subject", "( x )"}},
      {"SUBJECT \"\"", {"subject", ""}},
      {"SUBJECT \"  \"", {"subject", ""}},
      {"HEADER X-TUID abcDEF+12/x", {"x-tuid", "abcDEF+12/x"}},
      {"HEADER \"Reply To\" \"a b\"", {"reply to", "a b"}},
      // A quote after a backslash stays in its word, with the backslash.
      {"FROM a\\\"b\\\\c", {"from", "a\\\"b\\\\c"}},
      {"BODY \"it's \\\"quoted\\\" \\\\ here\"", {"it's \\\"quoted\\\" \\\\ here"}},
      {"TEXT привет", {"привет"}},
      {"KEYWORD $Label UNKEYWORD $label", {"$label"}},
      // Not UTF-8: each bad byte becomes U+FFFD.
      {"BODY caf\xe9", {"caf\xef\xbf\xbd"}},
      // A literal's text reaches the parser inline, quotes and parentheses included.
      {"CC \"a(b)c\" TO x", {"cc", "a ( b ) c", "to", "x"}},
  };
  for (const auto& c : cases) {
    auto r = Run(c.query);
    ASSERT_TRUE(r) << c.query << ": " << r.error().Text();
    EXPECT_EQ(r->values, c.values) << c.query;
  }
}

TEST_F(Parse, SameCriterionTwiceGivesOneCTE) {
  // SEEN, UNSEEN and the second SEEN share one CTE because the negation is written in the
  // condition, not in the CTE. The subject, body and text tests share a value but not a CTE.
  auto r = Run(
      "SEEN OR UNSEEN SEEN SUBJECT a subject a BODY a TEXT a SENTON 1-Jan-2024 SENTON 1-Jan-2024");
  ASSERT_TRUE(r) << r.error().Text();
  // seen, subject a, body a, text a, one SENTON.
  EXPECT_EQ(r->ctes, 5u);
  // The value "a" is bound once and shared.
  EXPECT_EQ(std::count(r->values.begin(), r->values.end(), "a"), 1);
}

TEST_F(Parse, ContributingNothing) {
  // Empty groups parse without error, unlike an empty query, which is an unknown key.
  for (const char* q : {"( )", "()", "(()) ( )"}) {
    auto r = Run(q);
    ASSERT_TRUE(r) << q << ": " << r.error().Text();
    EXPECT_EQ(r->cond, "") << q;
  }
}

TEST_F(Parse, Errors) {
  struct Case {
    std::string query, text;
  };
  // An invalid query is echoed whole in its message. A parenthesis inside quotes does not close a
  // group, so ( SUBJECT ")" stays open. Date and number messages keep the wording of Go's parsers,
  // and a date that fits the layout can still fail on its day, as 30-Feb-2024 does.
  const std::vector<Case> cases = {
      {"OR SEEN", "invalid search query: OR SEEN"},
      {"OR", "invalid search query: OR"},
      {"NOT", "invalid search query: NOT"},
      {"SEEN NOT", "invalid search query: SEEN NOT"},
      {"SUBJECT", "invalid search query: SUBJECT"},
      {"HEADER From", "invalid search query: HEADER From"},
      {"SUBJECT \"abc", "invalid search query: SUBJECT \"abc"},
      {"(", "invalid search query: ("},
      {"( SEEN", "invalid search query: ( SEEN"},
      {"((SEEN)", "invalid search query: ((SEEN)"},
      {"( SUBJECT \")\"", "invalid search query: ( SUBJECT \")\""},
      {"FOO", "unknown kw"},
      {")", "unknown kw"},
      {"SEEN )", "unknown kw"},
      {"", "unknown kw"},
      {"   ", "unknown kw"},
      {"\"x\"", "unknown kw"},
      {"SINCE 1-Foo-2024",
       "parsing time \"1-Foo-2024\" as \"_2-Jan-2006\": cannot parse \"Foo-2024\" as \"Jan\""},
      {"SINCE x", "parsing time \"x\" as \"_2-Jan-2006\": cannot parse \"x\" as \"_2\""},
      {"ON 1/Jan/2024",
       "parsing time \"1/Jan/2024\" as \"_2-Jan-2006\": cannot parse \"/Jan/2024\" as \"-\""},
      {"SENTON 1-Jan-24",
       "parsing time \"1-Jan-24\" as \"_2-Jan-2006\": cannot parse \"24\" as \"2006\""},
      {"SENTSINCE 1-Jan-2024x", "parsing time \"1-Jan-2024x\": extra text: \"x\""},
      {"BEFORE 30-Feb-2024", "parsing time \"30-Feb-2024\": day out of range"},
      {"BEFORE 0-Feb-2024", "parsing time \"0-Feb-2024\": day out of range"},
      {"LARGER x", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"SMALLER 99999999999999999999",
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.query);
    ASSERT_FALSE(r) << c.query;
    // The trace wrapping is taken off first, so the table holds just the message.
    EXPECT_EQ(trace::UnTrace(r.error()).Text(), c.text) << c.query;
  }
  // Callers can tell the two kinds apart by error identity, even when the query has been added to
  // the text.
  auto r = Run("OR SEEN");
  EXPECT_TRUE(trace::Is(r.error(), ErrInvalidQuery));
  r = Run("FOO");
  EXPECT_TRUE(trace::Is(r.error(), ErrUnknownKW));
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(Parse, NestingIsBoundedAndLongChainsAreNot) {
  // Except for their depth these queries are well formed: 100000 ORs get their 100001 operands.
  // "(NOT " costs two levels, so deep / 2 + 1 repeats pass the limit for an even or odd value:
  // with 10 they make 12 levels, with 11 also 12.
  const int deep = types::kMaxArgumentDepth;
  // Groups, NOTs and ORs in the first place each nest one level; a client
  // that nests them by the hundred thousand gets a refusal, not a parse
  // that recurses as deep.
  for (const std::string& q :
       {Repeat("(", 100000) + "SEEN" + Repeat(")", 100000), Repeat("NOT ", 100000) + "SEEN",
        Repeat("OR ", 100000) + Repeat("SEEN ", 100001),
        Repeat("(NOT ", deep / 2 + 1) + "SEEN" + Repeat(")", deep / 2 + 1),
        Repeat("(", deep + 1) + "SEEN" + Repeat(")", deep + 1)}) {
    auto r = Run(q);
    // The queries run to hundreds of thousands of characters, so a failure prints just their
    // beginning.
    ASSERT_FALSE(r) << q.substr(0, 40);
    EXPECT_TRUE(trace::Is(r.error(), types::ErrNestedTooDeep)) << r.error().Text().substr(0, 80);
  }
  // Exactly the limit is accepted, where one more group was refused above; this pins the boundary
  // from both sides.
  auto atLimit = Run(Repeat("(", deep) + "SEEN" + Repeat(")", deep));
  ASSERT_TRUE(atLimit) << atLimit.error().Text().substr(0, 80);
  EXPECT_EQ(atLimit->cond, "seen");

  // Chains of alternatives and long lists of criteria are what clients do
  // send: they take no depth.
  auto chain = Run(Repeat("OR SUBJECT a ", 20000) + "SEEN");
  ASSERT_TRUE(chain) << chain.error().Text().substr(0, 80);
  // The 20000 equal subject tests collapse into one CTE, and SEEN adds the second.
  EXPECT_EQ(chain->ctes, 2u);
  auto wide = Run(Repeat("(SEEN) NOT (FLAGGED) ", 20000));
  ASSERT_TRUE(wide) << wide.error().Text().substr(0, 80);
  // Equal conditions are written once, so 40000 criteria leave two terms.
  EXPECT_EQ(wide->cond, "(seen and not (flagged))");
}

TEST(SearchValues, DatesAndNumbers) {
  // A one-digit day may have a blank before it, and month names read in any case. Days before 1970
  // are negative: 31-Dec-1969 is one day short of zero, -86400.
  EXPECT_EQ(*parseSearchDate(" 1-Jan-1970"), 0);
  EXPECT_EQ(*parseSearchDate("31-DEC-1969"), -86400);
  EXPECT_EQ(*parseSearchDate("01-feb-2024"), 1706745600);
  EXPECT_EQ(*parseSearchInt("+7"), 7);
  // The lowest value has a magnitude one above INT64_MAX, so the same digits read with the minus
  // sign and overflow without it.
  EXPECT_EQ(*parseSearchInt("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(parseSearchInt("9223372036854775808"));
  EXPECT_FALSE(parseSearchInt("-"));
  // Looks at characters, not at set syntax; an empty token is refused, and one letter is enough to
  // make a token something other than a set.
  EXPECT_TRUE(isMsgSet("1:5,7:*"));
  EXPECT_FALSE(isMsgSet(""));
  EXPECT_FALSE(isMsgSet("1:5a"));
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::search
