/*
 * Pins the text helpers with tables of inputs and expected outputs: quoting and unquoting, UTF-8
 * repair, case mapping, trimming and readable type names. Malformed sequences are spelled as byte
 * escapes to control exactly what the decoder sees. Several checks tie two functions together,
 * such as repair with validation and quoting with unquoting.
 */
#include "internal/common/util/text.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/common/util/typename.h"

using namespace orvo::common::util;

TEST(GoQuote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
  // The row with control bytes passes an explicit length because its first byte is NUL, which
  // would end a plain C string at once.
  std::vector<Case> cases = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c'", R"("a\"b\\c'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"Привет, 世界 😀", "\"Привет, 世界 😀\""},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},            // cut character: one escape per byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},        // surrogate
      {"\xc2\xa0|\xc2\xad", R"("\u00a0|\u00ad")"},  // no-break space, soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},              // format character
      {"\xee\x80\x80", R"("\ue000")"},              // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},      // unassigned
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.want;
}

TEST(GoQuote, SingleCharacterIsARuneLiteral) {
  EXPECT_EQ(GoQuoteRune('x'), "'x'");
  EXPECT_EQ(GoQuoteRune('\''), R"('\'')");
  // A double quote needs no escape between single quotes, the mirror of the apostrophe in the
  // table above.
  EXPECT_EQ(GoQuoteRune('"'), "'\"'");
  EXPECT_EQ(GoQuoteRune('\\'), R"('\\')");
  EXPECT_EQ(GoQuoteRune('\n'), R"('\n')");
  EXPECT_EQ(GoQuoteRune(0x01), R"('\x01')");
  EXPECT_EQ(GoQuoteRune(U'ж'), "'ж'");
  EXPECT_EQ(GoQuoteRune(0xD800), "'\xef\xbf\xbd'");  // not a character: U+FFFD
}

TEST(UTF8, RepairReplacesEveryBadByte) {
  struct Case {
    std::string in, want;
  };
  const std::string R = "\xef\xbf\xbd";
  std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"ёлка 😀", "ёлка 😀"},
      {"a\xff"
       "b",
       "a" + R + "b"},
      {"\xe2\x82", R + R},
      {"\xc0\xaf", R + R},
      {"\xed\xa0\x80", R + R + R},
      {"\xf4\x90\x80\x80", R + R + R + R},
      {"\x80x", R + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.want) << GoQuote(c.in);
    // A text is valid exactly when repair leaves it unchanged. The shortcut would hold for a
    // genuine U+FFFD as well, since it is copied through.
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.want) << GoQuote(c.in);
  }
  // Zero width is reserved for empty input; a bad byte reports 1.
  EXPECT_EQ(DecodeRune("").width, 0);
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80").r, U'😀');
  std::string out;
  // A lone low surrogate has no UTF-8 form, so the replacement character is written.
  AppendRune(out, 0xDC00);
  EXPECT_EQ(out, R);
}

TEST(Text, CaseMappingIsUnicodeAware) {
  EXPECT_EQ(ToLower("ПрИвЕт ÀÉ Ω ABC"), "привет àé ω abc");
  EXPECT_EQ(ToUpper("привет àé ω abc"), "ПРИВЕТ ÀÉ Ω ABC");
  // Case mapping repairs as it goes: the bad byte comes out as three bytes.
  EXPECT_EQ(ToLower("A\xff"), "a\xef\xbf\xbd");
}

TEST(Text, TrimSpaceTakesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\f"), "");
  // Both ends hold multi-byte blanks, U+3000 in front and U+00A0 behind, so the backward scan must
  // find the start of a character.
  EXPECT_EQ(TrimSpace("\xe3\x80\x80 a b\xc2\xa0\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\x85x\xe2\x80\xa8"), "x");
  // U+200B is not white space; a stray byte at the end is kept.
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bx "), "\xe2\x80\x8bx");
  // A bare A0 byte is not U+00A0, whose encoding is C2 A0, so it must not be trimmed.
  EXPECT_EQ(TrimSpace(" x\xa0"), "x\xa0");
}

TEST(TypeName, ReadableNames) {
  EXPECT_EQ(TypeName<int>(), "int");
  EXPECT_EQ(TypeName<std::string>(), "std::string");
  EXPECT_EQ(TypeName<std::vector<std::string>>(),
            "std::vector<std::string, std::allocator<std::string > >");
  struct Local {};
  // Looks for the bare name alone, as the way an enclosing function is spelled varies between
  // compilers.
  EXPECT_NE(TypeName<Local>().find("Local"), std::string::npos);
}

TEST(GoUnquote, ReadsWhatGoQuoteWritesAndRefusesTheRest) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"("abc")", true, "abc"},
      {R"("")", true, ""},
      {R"("a\"b\\c")", true, "a\"b\\c"},
      {R"("\x41\u00e9\U0001F600\101\n\t")", true, "A\xc3\xa9\xf0\x9f\x98\x80" "A\n\t"},
      {R"("ж")", true, "ж"},
      {"`raw \\n`", true, "raw \\n"},
      {"'x'", true, "x"},
      {R"(W/"abc")", false, ""},
      {R"(abc)", false, ""},
      {R"("abc)", false, ""},
      {"\"a\nb\"", false, ""},
      {R"("a"b")", false, ""},
      {R"("\'")", false, ""},
      {R"("\q")", false, ""},
      {R"("\x4")", false, ""},
      {R"("\uD800")", false, ""},
      {R"("\400")", false, ""},
      {"'ab'", false, ""},
      {"''", false, ""},
      {"\"", false, ""},
  };
  for (const auto& c : cases) {
    auto r = GoUnquote(c.in);
    // Has to be an assertion that stops the test, because the result is dereferenced next.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok)
      EXPECT_EQ(*r, c.want) << c.in;
    else
      EXPECT_EQ(r.error().Text(), "invalid syntax") << c.in;
  }
  // The last sample ends in an invalid byte: quoting writes it as \xff and unquoting restores the
  // raw byte, where a pass through U+FFFD would lose it.
  for (std::string s : {"a\"b", "tab\there", "\x01\x7f", "ж\xff"}) {
    auto r = GoUnquote(GoQuote(s));
    ASSERT_TRUE(r) << s;
    EXPECT_EQ(*r, s);
  }
}
