/*
 * Tests the conversion on samples that iconv encodes from UTF-8 literals, so the literal is also
 * the expected result. Three tests go through detection; the one over the charset names calls the
 * decoder directly, because its samples are too short for a detector to tell the charsets apart.
 * The HZ sample is written by hand.
 */
#include "internal/common/util/mailnet/utf8conv.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include "internal/common/rawmessage/charset.h"
#include "internal/common/util/text.h"

namespace orvo::common::util::mailnet {
namespace {

// Writes UTF-8 text in the named charset. iconv advances both pointers and counts down both sizes,
// so the encoded length is the buffer size minus outLeft. A character the charset lacks would stop
// it early and give a shorter sample.
std::string Encode(const std::string& utf8, const char* charset) {
  iconv_t cd = iconv_open(charset, "UTF-8");
  // Four output bytes per input byte leave room for byte order marks and escape sequences: "Grüße"
  // has 7 bytes, so 28 are reserved, and UTF-32 with its mark needs 24.
  std::string out(utf8.size() * 4, '\0');
  // iconv takes a non-const input pointer but does not change the bytes, hence the cast.
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* o = out.data();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

// Running prose gives the detector enough letter statistics to tell two Cyrillic charsets apart.
// At one byte per character it fits well within the prefix the detector sees.
const std::string kRussian =
    "Добрый день! Напоминаем, что завтра в десять часов утра состоится общее собрание "
    "сотрудников отдела продаж. Просим не опаздывать и взять с собой отчёты за квартал.";

TEST(ToUtf8, DetectsAndConverts) {
  for (const char* cs : {"WINDOWS-1251", "KOI8-R"}) {
    auto res = ToUtf8(Encode(kRussian, cs));
    ASSERT_FALSE(res.err) << cs << ": " << res.err.Text();
    // Both names are lower-cased, so a difference in case alone does not fail the test.
    EXPECT_EQ(ToLower(res.charset), ToLower(cs));
    EXPECT_EQ(res.text, kRussian) << cs;
  }
}

// Every name the detector (uchardet) returns, and the names newer releases
// add, is converted; the samples are written with iconv under its own name
// for the charset.
TEST(ToUtf8, EveryDetectorNameConverts) {
  // The two names differ where iconv uses another one: the detector's UHC is CP949 there, and
  // WINDOWS-1251 is CP1251. For UTF-16 and UTF-32 iconv puts a byte order mark in front, which
  // must not reappear in the decoded text.
  struct Case {
    const char* detected;
    const char* iconvName;
    std::string text;
  } cases[] = {
      {"ASCII", "ASCII", "plain text"},
      {"UTF-8", "UTF-8", "Grüße"},
      {"UTF-16", "UTF-16", "Grüße"},
      {"UTF-32", "UTF-32", "Grüße"},
      {"BIG5", "BIG5", "中文"},
      {"EUC-JP", "EUC-JP", "日本語"},
      {"EUC-KR", "EUC-KR", "한국어"},
      {"UHC", "CP949", "한국어"},
      {"EUC-TW", "EUC-TW", "中文"},
      {"GB18030", "GB18030", "中文"},
      {"ISO-2022-CN", "ISO-2022-CN", "中文"},
      {"ISO-2022-JP", "ISO-2022-JP", "日本語"},
      {"ISO-2022-KR", "ISO-2022-KR", "한국어"},
      {"SHIFT_JIS", "SHIFT_JIS", "日本語"},
      {"ISO-8859-1", "ISO-8859-1", "Grüße"},
      {"ISO-8859-2", "ISO-8859-2", "Žluťoučký"},
      {"ISO-8859-3", "ISO-8859-3", "Ħabib"},
      {"ISO-8859-4", "ISO-8859-4", "Ābols"},
      {"ISO-8859-5", "ISO-8859-5", "Привет"},
      {"ISO-8859-6", "ISO-8859-6", "مرحبا"},
      {"ISO-8859-7", "ISO-8859-7", "Γειά"},
      {"ISO-8859-8", "ISO-8859-8", "שלום"},
      {"ISO-8859-9", "ISO-8859-9", "Türkçe ğ"},
      {"ISO-8859-10", "ISO-8859-10", "Ŋ"},
      {"ISO-8859-11", "ISO-8859-11", "สวัสดี"},
      {"ISO-8859-13", "ISO-8859-13", "Ąžuolas"},
      {"ISO-8859-15", "ISO-8859-15", "€uro"},
      {"ISO-8859-16", "ISO-8859-16", "Țară"},
      {"KOI8-R", "KOI8-R", "Привет"},
      {"MAC-CYRILLIC", "MAC-CYRILLIC", "Привет"},
      {"MAC-CENTRALEUROPE", "MAC-CENTRALEUROPE", "Žluťoučký"},
      {"IBM852", "IBM852", "Žluťoučký"},
      {"IBM855", "IBM855", "Привет"},
      {"IBM865", "IBM865", "Grøn"},
      {"IBM866", "IBM866", "Привет"},
      {"CP737", "CP737", "Γεια"},
      {"GEORGIAN-PS", "GEORGIAN-PS", "გამარჯობა"},
      {"GEORGIAN-ACADEMY", "GEORGIAN-ACADEMY", "გამარჯობა"},
      {"TIS-620", "TIS-620", "สวัสดี"},
      {"VISCII", "VISCII", "Tiếng Việt"},
      {"WINDOWS-1250", "CP1250", "Žluťoučký"},
      {"WINDOWS-1251", "CP1251", "Привет"},
      {"WINDOWS-1252", "CP1252", "Grüße"},
      {"WINDOWS-1253", "CP1253", "Γειά"},
      {"WINDOWS-1254", "CP1254", "Türkçe ğ"},
      {"WINDOWS-1255", "CP1255", "שלום"},
      {"WINDOWS-1256", "CP1256", "مرحبا"},
      {"WINDOWS-1257", "CP1257", "Ąžuolas"},
      {"WINDOWS-1258", "CP1258", "Grüße"},
  };
  for (const auto& c : cases) {
    std::string bytes = Encode(c.text, c.iconvName);
    // No bytes would mean that iconv could not write the sample, which says nothing about the
    // decoder.
    ASSERT_FALSE(bytes.empty()) << c.iconvName;
    auto got = rawmessage::DecodeDetectedCharset(c.detected, bytes);
    ASSERT_TRUE(got) << c.detected << ": " << got.error().Text();
    EXPECT_EQ(*got, c.text) << c.detected;
  }
  // HZ, which iconv does not write: "~{" GB 2312 with the high bits cleared "~}".
  auto hz = rawmessage::DecodeDetectedCharset("HZ-GB-2312", "a~~b ~{VPND~} c~\nd");
  ASSERT_TRUE(hz) << hz.error().Text();
  // "VP" is 0x56 0x50, the GB 2312 code 0xD6D0 of 中 without its high bits. "~~" stands for one
  // tilde, and a tilde before a line end joins the lines, so "c~\nd" reads "cd".
  EXPECT_EQ(*hz, "a~b 中文 cd");
  // A name nobody knows still fails as before.
  EXPECT_FALSE(rawmessage::DecodeDetectedCharset("X-NOTHING", "abc"));
}

TEST(ToUtf8, UTF8LosesNulAndInvalidBytes) {
  // The explicit length 1 keeps the NUL; without it the constructor would stop there and add
  // nothing. The byte 0xff cannot occur in valid UTF-8.
  auto res = ToUtf8(kRussian + std::string("\0", 1) + "\xff" + " конец");
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.charset, "UTF-8");
  EXPECT_EQ(res.text, kRussian + " конец");
}

TEST(ToUtf8, NothingToDetect) {
  // Without input the detector has no name to give, so ToUtf8 returns before any conversion.
  auto res = ToUtf8("");
  EXPECT_TRUE(res.err);
  EXPECT_EQ(res.text, "");
  EXPECT_EQ(res.charset, "");
}

}  // namespace
}  // namespace orvo::common::util::mailnet
