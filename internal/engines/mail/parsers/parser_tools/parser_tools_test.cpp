#include "internal/engines/mail/parsers/parser_tools/parser_tools.h"

#include <gtest/gtest.h>

namespace orvo::engines::mail::parsers::parser_tools {
namespace {

using Tokens = std::vector<std::string>;

TEST(ImapTokenSplitter, KeepsQuotesAndGroupsWhole) {
  struct Case {
    std::string line;
    int limit;
    Tokens want;
  };
  std::vector<Case> cases = {
      {"a1  NOOP", -1, {"a1", "NOOP"}},
      {"  \t a1 NOOP", -1, {"a1", "NOOP"}},
      {"a FETCH 1:4 (FLAGS BODY[HEADER.FIELDS (FROM TO)])",
       -1,
       {"a", "FETCH", "1:4", "(FLAGS BODY[HEADER.FIELDS (FROM TO)])"}},
      // Escapes inside quotes are resolved, the quotes stay.
      {R"(a SELECT "my \"big\" box")", -1, {"a", "SELECT", R"("my "big" box")"}},
      {R"(a LOGIN "us\\er" pw)", -1, {"a", "LOGIN", R"("us\er")", "pw"}},
      // Outside quotes a backslash is an ordinary character.
      {R"(a STORE 1 +FLAGS \Seen)", -1, {"a", "STORE", "1", "+FLAGS", R"(\Seen)"}},
      // Trailing white space gives a last, empty token.
      {"a3 SELECT INBOX ", -1, {"a3", "SELECT", "INBOX", ""}},
      {"a NOOP ", -1, {"a", "NOOP", ""}},
      // The limit stops at a separator; what follows may be malformed.
      {"t UID FETCH 1 (FLAGS", 3, {"t", "UID", "FETCH"}},
      {"t UID FETCH 1 (FLAGS", -1, {}},
      {"a LIST \"\" *", -1, {"a", "LIST", "\"\"", "*"}},
      // A carriage return is dropped at top level, kept in quotes.
      {"a\r NOOP\r", -1, {"a", "NOOP"}},
      {"a SELECT \"x\ry\"", -1, {"a", "SELECT", "\"x\ry\""}},
      // Malformed: unclosed quote or group, closing without opening.
      {"a SELECT \"INBOX", -1, {}},
      {"a FETCH 1 FLAGS)", -1, {}},
      {"a ] b", -1, {"a", "]", "b"}},
      {"a ) b", -1, {}},
      // Every atom character, '[' and '}' among them, makes a name or a
      // pattern; a '[' that is closed still groups a section.
      {"a SELECT !#$&'+,-.0123456789:;<=>?@^_`|[}",
       -1,
       {"a", "SELECT", "!#$&'+,-.0123456789:;<=>?@^_`|[}"}},
      {"a LIST \"\" !#$&'+,-.0123456789:;<=>?@^_`|[}%*",
       -1,
       {"a", "LIST", "\"\"", "!#$&'+,-.0123456789:;<=>?@^_`|[}%*"}},
      {"a RENAME x[ y", -1, {"a", "RENAME", "x[", "y"}},
      {"a SELECT x]y", -1, {"a", "SELECT", "x]y"}},

      {"a {3", -1, {}},
      // Closing characters inside quotes are text.
      {"a SELECT \")\"", -1, {"a", "SELECT", "\")\""}},
      {"   ", -1, {}},
      {"", -1, {}},
      // An invalid byte becomes U+FFFD.
      {"a \xff", -1, {"a", "\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ImapTokenSplitter(c.line, c.limit), c.want) << c.line << " / " << c.limit;
}

TEST(ParserTools, LiteralMarkerAndMailboxNames) {
  EXPECT_EQ(FindLiteral("a LOGIN {310}"), "310");
  EXPECT_EQ(FindLiteral("a LOGIN {5}  "), "5");
  EXPECT_EQ(FindLiteral("a LOGIN {3x}"), "");
  EXPECT_EQ(FindLiteral("a LOGIN {}"), "");
  EXPECT_EQ(FindLiteral("a LOGIN {5+}"), "");  // non-synchronising literals are not ours
  EXPECT_EQ(FindLiteral("a LOGIN joe"), "");
  EXPECT_EQ(FindLiteral("a LOGIN {\xd9\xa3}"), "\xd9\xa3");  // Arabic-Indic three
  EXPECT_EQ(FindLiteral(""), "");

  EXPECT_EQ(UnquoteMboxName("\"Sent Items\""), "Sent Items");
  EXPECT_EQ(UnquoteMboxName("\"open"), "open");
  EXPECT_EQ(UnquoteMboxName("INBOX"), "INBOX");

  EXPECT_EQ(QuoteMboxNameIfNeeded("Archive"), "Archive");
  EXPECT_EQ(QuoteMboxNameIfNeeded("Sent Items"), "\"Sent Items\"");
  EXPECT_EQ(QuoteMboxNameIfNeeded("a\"b"), R"("a\"b")");
  EXPECT_EQ(QuoteMboxNameIfNeeded(R"(a\"b)"), R"("a\"b")");     // already escaped
  EXPECT_EQ(QuoteMboxNameIfNeeded(R"(a\\"b)"), R"("a\\\"b")");  // even run: not escaped

  EXPECT_EQ(rune2bytes('A'), "A");
  EXPECT_EQ(rune2bytes(0x44F), "\xd1\x8f");
  EXPECT_EQ(rune2bytes(-1), "");
  EXPECT_EQ(rune2bytes(0xD800), "");
  EXPECT_EQ(rune2bytes(0x110000), "");
}

}  // namespace
}  // namespace orvo::engines::mail::parsers::parser_tools
