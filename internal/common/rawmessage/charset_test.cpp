/*
 * Checks charset lookup and the conversion of text bodies in both directions, comparing exact
 * bytes and error texts. Reading cases go through text(), which undoes the transfer encoding and
 * then the charset; writing cases go through written(), which applies them in the reverse order
 * and closes the writer before the output is compared. Two further tests use the stages directly
 * to pin down what remains usable after a failed setup.
 */
#include "internal/common/rawmessage/charset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/common/rawmessage/encoding.h"
#include "internal/common/rawmessage/test_reader.h"

namespace orvo::common::rawmessage {
namespace {

using ::testing::HasSubstr;

// The checks are EXPECT because ASSERT cannot be used in a function that returns a value. Reading
// on after a failed setup still works, since the reader is then the source itself.
std::string text(std::string_view cte, std::string_view cs, std::string body, bool slow = false) {
  std::shared_ptr<Reader> src = testing::Source(body, slow);
  TextReader r = TextBodyReader(cte, cs, src);
  EXPECT_FALSE(r.err) << cs << ": " << r.err.Text();
  std::string out;
  EXPECT_FALSE(ReadAll(*r.r, out));
  return out;
}

// Stops at the first failed write, without closing, and returns what had reached the output. With
// err given, it receives the failure text, or an empty string on success.
std::string written(std::string_view cte, std::string_view cs,
                    const std::vector<std::string>& parts, std::string* err = nullptr) {
  auto out = std::make_shared<StringOutput>();
  TextWriter w = TextBodyWriter(cte, cs, out);
  EXPECT_FALSE(w.err) << w.err.Text();
  for (const auto& p : parts) {
    if (orvo::Error e = w.w->Write(p)) {
      if (err) *err = e.Text();
      return out->str();
    }
  }
  // Close can still produce output, such as the final escape sequence of ISO-2022-JP, and can
  // itself fail, so its error is reported like that of a write.
  orvo::Error e = w.w->Close();
  if (err) *err = e ? e.Text() : "";
  return out->str();
}

// "ISOLatin1" shows the prefix step: isolatin1 is in neither of the first two tables, but
// csisolatin1 is in the IANA one.
TEST(Charset, LookupOrder) {
  struct {
    const char* name;
    Charset::Kind kind;
    const char* iconv;
  } found[] = {
      {"KOI8-R", Charset::Kind::Iconv, "KOI8-R"},         // own table, after lower-casing
      {"gb2312", Charset::Kind::Iconv, "GBK"},            // read as GBK
      {"UtF-8", Charset::Kind::UTF8, ""},                 // IANA
      {" us-ascii\t", Charset::Kind::ASCII, ""},          // IANA, blanks ignored
      {"windows-1257", Charset::Kind::Iconv, "CP1257"},   // IANA
      {"ISOLatin1", Charset::Kind::Iconv, "ISO-8859-1"},  // "cs" + name
      {"KOI8U", Charset::Kind::Iconv, "KOI8-U"},          // "cs" + name
      {"x-sjis", Charset::Kind::Iconv, "CP932"},          // WHATWG
      {"latin1", Charset::Kind::Iconv, "ISO-8859-1"},     // IANA before WHATWG's windows-1252
      {"ks_c_5601-1987", Charset::Kind::Iconv, "CP949"},
  };
  for (auto& f : found) {
    auto cs = LookupCharset(f.name);
    ASSERT_TRUE(cs) << f.name << ": " << cs.error().Text();
    EXPECT_EQ(cs->kind, f.kind) << f.name;
    EXPECT_EQ(cs->iconvName, f.iconv) << f.name;
  }
  struct {
    const char *name, *err;
  } missing[] = {
      {"x-no-such", "charset \"x-no-such\": invalid encoding name"},
      {"hz-gb-2312", "charset \"hz-gb-2312\": unsupported charset"},  // known, no conversion
      {"utf-8 extra", "charset \"utf-8 extra\": invalid encoding name"},
  };
  for (auto& m : missing) {
    auto cs = LookupCharset(m.name);
    ASSERT_FALSE(cs) << m.name;
    EXPECT_EQ(cs.error().Text(), m.err);
  }
}

TEST(TextBodyReader, TransferThenCharset) {
  // "Привет, мир" in KOI8-R, quoted-printable.
  EXPECT_EQ(text("Quoted-Printable", "KOI8-R", "=F0=D2=C9=D7=C5=D4, =CD=C9=D2\r\n"),
            "Привет, мир\r\n");
  // U+9555 exists in GBK but not in GB 2312.
  EXPECT_EQ(text("8bit", "gb2312", "\xe9\x46 \xc4\xe3\xba\xc3"), "镕 你好");
  // Base64 gives the bytes CF F0 E8 E2 E5 F2, one windows-1251 letter each.
  EXPECT_EQ(text("base64", "windows-1251", "z/Do4uXy"), "Привет");
  // The literals are split because b is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(text("7bit", "us-ascii",
                 "a\xff"
                 "b\x80"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  // E2 82 is the start of a three-byte character cut short; each of its two bytes gets its own
  // U+FFFD.
  EXPECT_EQ(text("", "utf-8", "ok \xe2\x82 bad \xff"),
            "ok \xef\xbf\xbd\xef\xbf\xbd bad \xef\xbf\xbd");
  // An undefined byte of a single-byte charset becomes U+FFFD.
  EXPECT_EQ(text("", "windows-1252", "\x80\x81"), "€\xef\xbf\xbd");
  // ISO-2022-JP keeps its shift state across pieces.
  std::string jp = "\x1b$B$3$s$K$A$O\x1b(B!";
  // In Shift_JIS the second byte of 本 is 7B, an ASCII brace when taken alone, so a pair must be
  // held together however the input arrives.
  for (bool slow : {false, true}) {
    EXPECT_EQ(text("7bit", "iso-2022-jp", jp, slow), "こんにちは!");
    EXPECT_EQ(text("", "utf-8", "日本語テキスト", slow), "日本語テキスト");
    EXPECT_EQ(text("", "shift_jis", "\x93\xfa\x96\x7b", slow), "日本");
  }
}

TEST(TextBodyReader, FailureHandsBackTheInput) {
  auto src = std::make_shared<StringReader>("raw =C3=A9");
  TextReader r = TextBodyReader("quoted-printable", "x-unknown", src);
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Text(), HasSubstr("charset \"x-unknown\""));
  EXPECT_EQ(r.r.get(), src.get());
  std::string raw;
  ASSERT_FALSE(ReadAll(*r.r, raw));
  EXPECT_EQ(raw, "raw =C3=A9");

  // The source has been read to its end by now, so only the pointer is compared.
  TextReader bad = TextBodyReader("x-gzip", "utf-8", src);
  EXPECT_EQ(bad.err.Text(), "unhandled encoding \"x-gzip\"");
  EXPECT_EQ(bad.r.get(), src.get());
}

TEST(TextBodyWriter, CharsetThenTransfer) {
  std::string text(100, 'x');
  // A full base64 line of 76 characters holds 57 bytes, so the first line takes 50 from the first
  // write and 7 from the second.
  std::string out = written("base64", "utf-8", {text.substr(0, 50), text.substr(50)});
  EXPECT_EQ(out.find("\r\n"), 76u);
  std::string back;
  auto r = TransferEncodingReader("base64", std::make_shared<StringReader>(out));
  ASSERT_FALSE(ReadAll(**r, back));
  EXPECT_EQ(back, text);

  // A character split between two writes still converts.
  EXPECT_EQ(written("8bit", "koi8-r", {"Пр\xd0", "\xb8вет"}), "\xf0\xd2\xc9\xd7\xc5\xd4");
  // The bare LF comes out as CRLF.
  EXPECT_EQ(written("quoted-printable", "windows-1251", {"Привет\n"}), "=CF=F0=E8=E2=E5=F2\r\n");
  // Back to ASCII at the end.
  EXPECT_EQ(written("7bit", "iso-2022-jp", {"日本"}), "\x1b$BF|K\\\x1b(B");

  std::string err;
  written("8bit", "koi8-r", {"price: 5 €"}, &err);
  EXPECT_THAT(err, HasSubstr("U+20AC cannot be encoded"));
  written("8bit", "us-ascii", {"naïve"}, &err);
  EXPECT_THAT(err, HasSubstr("U+00EF"));
  // A malformed input byte is replaced, unlike a valid character the charset lacks, which fails
  // the write.
  EXPECT_EQ(written("8bit", "utf-8", {"ok \xff"}), "ok \xef\xbf\xbd");
}

// The base64 stage must be gone too, or the output would be "YXMgaXM=".
TEST(TextBodyWriter, FailureWritesStraightToTheOutput) {
  auto out = std::make_shared<StringOutput>();
  TextWriter w = TextBodyWriter("base64", "x-unknown", out);
  ASSERT_TRUE(w.err);
  EXPECT_FALSE(w.w->Write("as is"));
  EXPECT_FALSE(w.w->Close());
  EXPECT_EQ(out->str(), "as is");
}

TEST(DecodeCharset, WholeTexts) {
  EXPECT_EQ(*DecodeCharset("koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4"), "Привет");
  EXPECT_FALSE(DecodeCharset("nope", "x"));
}

}  // namespace
}  // namespace orvo::common::rawmessage
