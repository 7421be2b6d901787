/*
 * Checks the header text encoder and decoder against tables of exact outputs and against Python's
 * email package as an independent reader. Long names must decode there word by word, and
 * well-formed words must give the same text in both decoders. Each Python check sends its texts in
 * one run, one per line, so no text may hold a line break.
 */
#include "internal/common/rawmessage/rfc2047.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testsupport/python.h"

namespace orvo::common::rawmessage {
namespace {

// The comma alone turns "Привет," from Q to B. In Q a blank is written "_", so a real "_" must
// become "=5F".
TEST(EncodeRFC2047, Forms) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"", ""},
      {"Meeting", "\"Meeting\""},
      {"Say \"hi\" \\ bye\tnow", "\"Say \\\"hi\\\" \\\\ bye\tnow\""},
      {"Привет", "=?utf-8?q?=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82?="},
      {"Привет,", "=?utf-8?b?0J/RgNC40LLQtdGCLA==?="},
      {"Иван Петров", "=?utf-8?q?=D0=98=D0=B2=D0=B0=D0=BD_=D0=9F=D0=B5=D1=82=D1=80=D0=BE=D0=B2?="},
      {"bell\x07", "=?utf-8?q?bell=07?="},
      {"a_b=c?\xc3\xa9", "=?utf-8?q?a=5Fb=3Dc=3F=C3=A9?="},
  };
  for (auto& c : cases) EXPECT_EQ(EncodeRFC2047(c.in), c.want) << c.in;
}

TEST(EncodeRFC2047, LongNamesSplitIntoWordsThatDecodeBack) {
  // The comma in the first name leads to B words; the second has none and leads to Q. The last
  // mixes characters of one, two and four bytes, which take 1, 6 and 12 places in Q.
  std::vector<std::string> names = {
      "Очень длинное имя отправителя, которое не помещается в одно слово",
      "Очень длинное имя отправителя которое не помещается в одно слово и ещё",
      "日本語の長い名前を持つ送信者のテストです日本語の長い名前を持つ送信者",
      "Zoë 😀 " + std::string(80, 'x'),
  };
  std::string input;
  for (const auto& n : names) {
    std::string enc = EncodeRFC2047(n);
    size_t start = 0;
    int words = 0;
    // The last word ends at the size of the text, so the next start lies one past it and ends the
    // loop.
    while (start <= enc.size()) {
      size_t end = enc.find(' ', start);
      if (end == std::string::npos) end = enc.size();
      std::string word = enc.substr(start, end - start);
      // "=?utf-8?q?" and "?=" take 12 of the 75, which leaves 63 for the content.
      EXPECT_LE(word.size(), 75u) << word;
      EXPECT_TRUE(word.starts_with("=?utf-8?") && word.ends_with("?=")) << word;
      words++;
      start = end + 1;
    }
    EXPECT_GT(words, 1) << n;
    input += enc + "\n";
  }
  // Python decodes every word on its own, so no character may be split.
  std::string out = testsupport::RunPython(R"(
import sys
from email.header import decode_header, make_header
for line in sys.stdin.read().splitlines():
    for text, cs in decode_header(line):
        text.decode(cs)
    print(str(make_header(decode_header(line))))
)",
                                           input);
  std::string want;
  for (const auto& n : names) want += n + "\n";
  EXPECT_EQ(out, want);
}

// CR and LF become one blank each, so with the blank of the fold "line" and "break" stand three
// apart. "no=words" was not decoded and therefore gets no quotes.
TEST(DecodeRFC2047, Decoding) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"plain text", "plain text"},
      {"line\r\n break", "line   break"},
      {"=?utf-8?B?0J/RgNC40LLQtdGC?= =?utf-8?Q?_=D0=BC=D0=B8=D1=80?=", "Привет мир"},
      {"Re: =?koi8-r?b?8NLJ18XU?= all", "Re: Привет all"},
      {"=?windows-1251?q?=CF=F0=E8=E2=E5=F2?=", "Привет"},
      {"=?x-unknown?q?abc?= stays", "=?x-unknown?q?abc?= stays"},
      // Blanks and folds inside a word are repaired.
      {"=?utf-8?B?0J/RgNC4 0LLQtdGC?=", "Привет"},
      {"=?utf-8?B?0J/RgNC4\r\n 0LLQtdGC?= end", "Привет end"},
      // A word that decodes to another word is decoded again.
      {"=?utf-8?Q?=3D=3Futf-8=3FQ=3Fnested=3F=3D?=", "nested"},
      {"=?UTF-8?q?a=3Db?=", "a=\"b\""},
      {"=?UTF-8?q?a=3D=22b=22?=", "a=\"b\""},
      {"no=words", "no=words"},
      {"=?utf-8?B?broken*?=", "=?utf-8?B?broken*?="},
  };
  for (auto& c : cases) EXPECT_EQ(DecodeRFC2047(c.in), c.want) << c.in;
}

// None of these texts decodes to one with "=", where the added quotes would differ from Python's
// result.
TEST(DecodeRFC2047, AgreesWithPythonOnWellFormedWords) {
  std::vector<std::string> texts = {
      "=?iso-8859-1?q?p=F6stal?= office",
      "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=",
      "=?gb2312?B?xOO6ww==?= and =?big5?B?pKSk5Q==?=",
      "=?utf-8?q?caf=C3=A9?= =?utf-8?q?_au_lait?=",
      "=?us-ascii?Q?plain_words?=",
  };
  std::string input, want;
  for (const auto& t : texts) {
    input += t + "\n";
    want += DecodeRFC2047(t) + "\n";
  }
  std::string out = testsupport::RunPython(R"(
import sys
from email.header import decode_header, make_header
for line in sys.stdin.read().splitlines():
    print(str(make_header(decode_header(line))))
)",
                                           input);
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace orvo::common::rawmessage
