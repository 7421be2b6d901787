/*
 * Checks the tokenizer alone, without the parser. A helper writes the whole token stream as short
 * lines, which a table compares for ordinary text, positions and errors. Two further tests cover
 * repeated calls at the end and the agreement of keywords with their display names.
 */
#include "internal/common/littlelang/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orvo::common::littlelang::tokenizer {
namespace {

// All tokens up to and including the first EOF or ILLEGAL, as
// "line:col name value" lines.
std::vector<std::string> lex(std::string_view src) {
  // Stopping at EOF or ILLEGAL is what ends the loop, since Next() can be called for ever and
  // never signals the end in another way.
  Tokenizer t(src);
  std::vector<std::string> out;
  for (;;) {
    Lexeme l = t.Next();
    out.push_back(fmt::format("{}:{} {}{}{}", l.Pos.Line, l.Pos.Column, TokenName(l.Tok),
                              l.Value.empty() ? "" : " ", l.Value));
    if (l.Tok == Token::EOF_ || l.Tok == Token::ILLEGAL) return out;
  }
}

// Columns count characters, not bytes: in the row with two Cyrillic letters the x is at column 6,
// though it is the ninth byte. Other rows fix where a token ends, such as "a//b", whose comment
// runs to the end and leaves EOF at column 5. An invalid byte is named only outside a string;
// inside one the missing end quote is reported.
TEST(Tokenizer, TokensPositionsAndErrors) {
  struct Case {
    std::string src;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"1:1 EOF"}},
      {"x\n", {"1:1 name x", "2:1 EOF"}},
      {"a//b", {"1:1 name a", "1:5 EOF"}},
      {"a / /b", {"1:1 name a", "1:3 /", "1:5 /", "1:6 name b", "1:7 EOF"}},
      {"\"пп\" x", {"1:1 str пп", "1:6 name x", "1:7 EOF"}},
      {"\"a\tb\"", {"1:1 str a\tb", "1:6 EOF"}},
      {"x \"a\nb\"", {"1:1 name x", "1:3 ILLEGAL can't have newline in string"}},
      {"\"a\\qb\"", {"1:1 ILLEGAL invalid string escape \\q"}},
      {"\"a\\n\\\"\\\\\\t\\r\"", {"1:1 str a\n\"\\\t\r", "1:14 EOF"}},
      {"\"abc", {"1:1 ILLEGAL didn't find end quote in string"}},
      {"!x", {"1:1 ILLEGAL expected != instead of !x"}},
      {"..", {"1:1 ILLEGAL unexpected .."}},
      {";", {"1:1 ILLEGAL unexpected ;"}},
      {"é", {"1:1 ILLEGAL unexpected é"}},
      {"-5 007", {"1:1 -", "1:2 int 5", "1:4 int 007", "1:7 EOF"}},
      {"12ab 1.5", {"1:1 int 12", "1:3 name ab", "1:6 int 1", "1:7 .", "1:8 int 5", "1:9 EOF"}},
      {"If TRUE if true", {"1:1 name If", "1:4 name TRUE", "1:9 if", "1:12 true", "1:16 EOF"}},
      {"a... == != <= >= < > = %",
       {"1:1 name a", "1:2 ...", "1:6 ==", "1:9 !=", "1:12 <=", "1:15 >=", "1:18 <", "1:20 >",
        "1:22 =", "1:24 %", "1:25 EOF"}},
      {"\tx", {"1:2 name x", "1:3 EOF"}},
      {"ab\xff", {"1:1 name ab", "1:3 ILLEGAL invalid UTF-8 byte 0xff"}},
      {"x \xef\xbf\xbd", {"1:1 name x", "1:3 ILLEGAL invalid UTF-8 byte 0xef"}},
      {"\"a\xff\"", {"1:1 ILLEGAL didn't find end quote in string"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.src), c.want) << c.src;
}

// A caller may ask again after the last token. After the invalid byte each further call must give
// ILLEGAL at the same place, 1:3, and after a clean end each gives EOF.
TEST(Tokenizer, KeepsReturningTheLastStateAtTheEnd) {
  Tokenizer t("ab\xff");
  EXPECT_EQ(t.Next().Tok, Token::NAME);
  for (int i = 0; i < 3; i++) {
    Lexeme l = t.Next();
    EXPECT_EQ(l.Tok, Token::ILLEGAL);
    EXPECT_EQ(l.Pos, (Position{1, 3}));
  }
  Tokenizer e("x");
  EXPECT_EQ(e.Next().Tok, Token::NAME);
  EXPECT_EQ(e.Next().Tok, Token::EOF_);
  EXPECT_EQ(e.Next().Tok, Token::EOF_);
}

// The samples at the start, middle and end of the enum would show a name table that is out of step
// with it.
TEST(Tokenizer, EveryKeywordAndDisplayName) {
  EXPECT_EQ(TokenName(Token::ILLEGAL), "ILLEGAL");
  EXPECT_EQ(TokenName(Token::EOF_), "EOF");
  EXPECT_EQ(TokenName(Token::STR), "str");
  EXPECT_EQ(TokenName(Token::ELLIPSIS), "...");
  const char* kw[] = {"and", "else", "false", "for",    "func", "if",   "in",
                      "nil", "not",  "or",    "return", "true", "while"};
  // Each keyword must be recognised and print as its own spelling, which ties the keyword map to
  // the name table. The empty Value tells it from a plain name, which carries its text.
  for (const char* k : kw) {
    Tokenizer t(k);
    Lexeme l = t.Next();
    EXPECT_EQ(TokenName(l.Tok), k);
    EXPECT_EQ(l.Value, "");
  }
}

}  // namespace
}  // namespace orvo::common::littlelang::tokenizer
