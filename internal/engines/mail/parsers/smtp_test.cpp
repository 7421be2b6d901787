/*
 * Pins the results of the SMTP line parsers with tables of input and expected output, plus single
 * checks of the token and prefix helpers. The parsers are called directly on strings, with no
 * session or server, and the tests share no state, so they can run in any order. The table loops
 * print the input line with a failed check, which tells the rows apart.
 */
#include "internal/engines/mail/parsers/smtp.h"

#include <gtest/gtest.h>

namespace orvo::engines::mail::parsers {
namespace {

TEST(SmtpInput, VerbsAndParameters) {
  struct Case {
    std::string line;
    // Lower-case verb, then parameters; nullopt where the line must yield no command.
    std::optional<std::pair<std::string, std::string>> want;
  };
  using P = std::pair<std::string, std::string>;
  std::vector<Case> cases = {
      {"MAIL FROM:<joe@example.org>", P{"mail", "<joe@example.org>"}},
      {"mail from:<joe@example.org>", P{"mail", "<joe@example.org>"}},
      {"MAIL FROM : <joe@example.org>", P{"mail", "<joe@example.org>"}},
      {"MAIL FROM:<joe@example.org> SIZE=100", P{"mail", "<joe@example.org> SIZE=100"}},
      {"RCPT TO:<ann@example.org> NOTIFY=NEVER", P{"rcpt", "<ann@example.org> NOTIFY=NEVER"}},
      {"EHLO", P{"ehlo", ""}},
      {"EHLO   mx.example.org", P{"ehlo", "mx.example.org"}},
      {"  helo\tmx.example.org  ", P{"helo", "mx.example.org"}},
      {"AUTH PLAIN    AGpvZQBwdw==", P{"auth", "PLAIN AGpvZQBwdw=="}},
      {"QUIT", P{"quit", ""}},
      {"rset", P{"rset", ""}},
      {"DATA", P{"data", ""}},
      {"NOOP x", P{"noop", "x"}},
      {"StartTLS", P{"starttls", ""}},
      {"MAILFROM:<joe@example.org>", std::nullopt},
      {"EHLOX", std::nullopt},
      {"MAIL <joe@example.org>", std::nullopt},
      {"MAIL FROM <joe@example.org>", std::nullopt},
      {"RCPT TO", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"VRFY joe", std::nullopt},
      {"HELP", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SmtpInput(c.line);
    // Must be an ASSERT: the checks below dereference c.want whenever got holds a value. A
    // mismatch therefore ends the test, and later rows are not tried.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->Cmd, c.want->first) << c.line;
      EXPECT_EQ(got->Params, c.want->second) << c.line;
    }
  }
}

TEST(SmtpInput, TokensAndPrefixes) {
  using T = std::vector<std::string>;
  EXPECT_EQ(ByteTokens("FROM:<a@b.c>"), (T{"FROM", ":", "<", "a", "@", "b", ".", "c", ">"}));
  // The dot in 2.5e3 belongs to the number, unlike the one in b.c above, and quoted texts keep
  // their quotes.
  EXPECT_EQ(ByteTokens("x_1 2.5e3 \"q s\" 'c' /* c */ y // z"),
            (T{"x_1", "2.5e3", "\"q s\"", "'c'", "y"}));
  EXPECT_EQ(ByteTokens(" \t\r\n"), T{});

  // Only the prefix goes; the space after it stays.
  EXPECT_EQ(TrimPrefixCI("MAIL FROM:", "mail"), " FROM:");
  EXPECT_EQ(TrimPrefixCI("MAI", "mail"), "MAI");
  EXPECT_EQ(TrimPrefixCI("MALL", "mail"), "MALL");
  // Letter case is ignored beyond ASCII too.
  EXPECT_EQ(TrimPrefixCI("ПОЧТА x", "почта"), " x");
  EXPECT_EQ(TrimPrefixCI("x", ""), "x");
}

TEST(ParseMailParams, AddressAndSize) {
  struct Case {
    std::string params;
    std::string address;  // or the error text
    // Not compared in rows that expect an error, where 0 is a filler.
    int64_t size;
  };
  // Twenty nines are within the digit limit but above INT64_MAX, which has nineteen digits, so the
  // size is capped; twenty-one digits are an error. SIZEX is another parameter and leaves the size
  // at -1.
  const std::vector<Case> cases = {
      {"<joe@example.org>", "<joe@example.org>", -1},
      {"<joe@example.org> SIZE=1000", "<joe@example.org>", 1000},
      {"<joe@example.org> size=0 BODY=8BITMIME", "<joe@example.org>", 0},
      {"<joe@example.org> BODY=8BITMIME SiZe=12", "<joe@example.org>", 12},
      {"<> SIZE=99999999999999999999", "<>", INT64_MAX},
      {"<joe@example.org> SIZEX=1", "<joe@example.org>", -1},
      {"<joe@example.org> SIZE=", kBadSize, 0},
      {"<joe@example.org> SIZE", kBadSize, 0},
      {"<joe@example.org> SIZE=12k", kBadSize, 0},
      {"<joe@example.org> SIZE=-1", kBadSize, 0},
      {"<joe@example.org> SIZE=+1", kBadSize, 0},
      {"<joe@example.org> SIZE=123456789012345678901", kBadSize, 0},
      {"<joe@example.org> SIZE=1 SIZE=2", kBadSize, 0},
      {"<j\xc3\xb6@example.org> SIZE=5", "<j\xc3\xb6@example.org>", 5},
      {"<j\xf6@example.org>", kNotUTF8, 0},
      {"<joe@example.org> X=\xff", kNotUTF8, 0},
      {"", "", -1},
  };
  for (const auto& c : cases) {
    auto got = ParseMailParams(c.params);
    // An unexpected error fails here too, as its text is compared with the expected address.
    if (auto* err = std::get_if<const char*>(&got)) {
      EXPECT_EQ(std::string(*err), c.address) << c.params;
      continue;
    }
    const auto& p = std::get<MailParams>(got);
    EXPECT_EQ(p.Address, c.address) << c.params;
    EXPECT_EQ(p.Size, c.size) << c.params;
  }
}

}  // namespace
}  // namespace orvo::engines::mail::parsers
