#include "internal/engines/mail/parsers/smtp.h"

#include <gtest/gtest.h>

namespace orvo::engines::mail::parsers {
namespace {

TEST(SmtpInput, VerbsAndParameters) {
  struct Case {
    std::string line;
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
  EXPECT_EQ(ByteTokens("x_1 2.5e3 \"q s\" 'c' /* c */ y // z"),
            (T{"x_1", "2.5e3", "\"q s\"", "'c'", "y"}));
  EXPECT_EQ(ByteTokens(" \t\r\n"), T{});

  EXPECT_EQ(TrimPrefixCI("MAIL FROM:", "mail"), " FROM:");
  EXPECT_EQ(TrimPrefixCI("MAI", "mail"), "MAI");
  EXPECT_EQ(TrimPrefixCI("MALL", "mail"), "MALL");
  EXPECT_EQ(TrimPrefixCI("ПОЧТА x", "почта"), " x");
  EXPECT_EQ(TrimPrefixCI("x", ""), "x");
}

}  // namespace
}  // namespace orvo::engines::mail::parsers
