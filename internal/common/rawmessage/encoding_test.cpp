/*
 * Checks the transfer decoders and encoders through their two factory functions. The helpers
 * decode and encode run a whole text through a reader or writer and return the result, so the
 * tests compare plain strings. Tables pin down single cases and error texts, while round trips of
 * random data cut the input into uneven pieces to exercise the state kept between calls.
 */
#include "internal/common/rawmessage/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "internal/common/rawmessage/charset.h"
#include "internal/common/rawmessage/test_reader.h"
#include "internal/common/util/base64.h"

namespace orvo::common::rawmessage {
namespace {

using ::testing::HasSubstr;

// Returns what was decoded next to the error text, because output produced before an error must
// survive it; an empty error text means success.
std::pair<std::string, std::string> decode(std::string_view enc, std::string in,
                                           bool slow = false) {
  std::shared_ptr<Reader> src = testing::Source(in, slow);
  auto r = TransferEncodingReader(enc, src);
  EXPECT_TRUE(r);
  if (!r) return {};
  std::string out;
  orvo::Error err = ReadAll(**r, out);
  return {out, err ? err.Text() : ""};
}

// beforeClose receives what had reached the output before Close, which shows what the writer still
// held back.
std::string encode(std::string_view enc, const std::vector<std::string>& writes,
                   std::string* beforeClose = nullptr) {
  auto out = std::make_shared<StringOutput>();
  auto w = transferEncodingWriter(enc, out);
  EXPECT_TRUE(w);
  for (const auto& s : writes) EXPECT_FALSE((*w)->Write(s));
  if (beforeClose) *beforeClose = out->str();
  EXPECT_FALSE((*w)->Close());
  return out->str();
}

TEST(TransferEncoding, NamesAreComparedInLowerCaseOnly) {
  // Identity names must hand back this very pointer, hence the comparison of addresses below
  // rather than of contents.
  auto src = std::make_shared<StringReader>("x");
  for (const char* same : {"", "7bit", "8BIT", "Binary"}) {
    auto r = TransferEncodingReader(same, src);
    ASSERT_TRUE(r) << same;
    EXPECT_EQ(r->get(), src.get()) << same;
  }
  EXPECT_EQ(decode("Base64", "aGVsbG8=").first, "hello");
  EXPECT_EQ(decode("QUOTED-PRINTABLE", "a=3Db").first, "a=b");
  for (const char* bad : {" base64", "x-uuencode"}) {
    auto r = TransferEncodingReader(bad, src);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), std::string("unhandled encoding \"") + bad + "\"");
    auto w = transferEncodingWriter(bad, std::make_shared<StringOutput>());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), r.error().Text());
  }
}

// Offsets in the errors count input bytes: "SGVsbG8sIHdv" is 12 valid characters giving the 9
// bytes "Hello, wo", so the first "!" is byte 12. Line ends are skipped, but a blank, data after
// padding, or padding after one letter is illegal.
TEST(Base64, DecodingKeepsWhatCameBeforeAnError) {
  struct {
    const char *in, *want, *err;
  } cases[] = {
      {"SGVs\r\nbG8s\nIHdv\r\ncmxk", "Hello, world", ""},
      {"SGVsbG8=", "Hello", ""},
      {"SGVsbA==\r\n", "Hell", ""},
      {"SGVsbG8sIHdv!!!!cmxk", "Hello, wo", "illegal base64 data at input byte 12"},
      {"SGVs bG8=", "Hel", "illegal base64 data at input byte 4"},
      {"SGVsbA==QQ==", "Hell", "illegal base64 data at input byte 8"},
      {"SGVsbG8", "Hel", "unexpected EOF"},
      {"S=", "", "illegal base64 data at input byte 1"},
  };
  for (auto& c : cases) {
    // Both sources must agree, so that results and offsets do not depend on how the input is cut
    // into reads.
    for (bool slow : {false, true}) {
      auto [out, err] = decode("base64", c.in, slow);
      EXPECT_EQ(out, c.want) << c.in;
      EXPECT_EQ(err, c.err) << c.in;
    }
  }
  std::string out;
  orvo::Error err = util::Base64Decode("QUJD-_8", out, util::Base64Alphabet::URL);
  EXPECT_EQ(out, "ABC");
  ASSERT_TRUE(err);
  EXPECT_EQ(util::Base64Encode("\xfb\xff", util::Base64Alphabet::URL), "-_8=");
  EXPECT_EQ(util::Base64Encode("\xfb\xff"), "+/8=");
}

TEST(Base64, WriterBreaksLinesAndCompletesOnClose) {
  std::string text(100, 'z');
  std::string before;
  std::string out = encode("base64", {text.substr(0, 7), text.substr(7)}, &before);
  // 100 bytes make 34 groups or 136 characters: a full line of 76, CRLF, and 60 more.
  ASSERT_EQ(out.size(), 76u + 2 + 60);
  EXPECT_EQ(out.substr(76, 2), "\r\n");
  EXPECT_EQ(out.find("\r\n", 78), std::string::npos) << "no line end after the last line";
  EXPECT_LT(before.size(), out.size()) << "the last group waits for Close";
  EXPECT_EQ(decode("base64", out).first, text);

  // 57 bytes fill one line exactly, and no CRLF may follow it.
  EXPECT_EQ(encode("base64", {std::string(57, 'a')}).size(), 76u);
  EXPECT_EQ(encode("base64", {}), "");
}

TEST(Base64, RoundTripOfRandomBytes) {
  std::mt19937 rng(7);
  // 56 to 58 surround the 57 bytes of one output line; 10001 bytes encode to more than 8192
  // characters, so the writer also flushes before Close.
  for (size_t len : {0, 1, 2, 3, 56, 57, 58, 4095, 4096, 10001}) {
    std::string bytes(len, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::vector<std::string> writes;
    // Body and step use the same i, so the pieces join without gap or overlap; their lengths run
    // 1, 2, 4, 8, 3 and on, leaving different remainders in the carry.
    for (size_t i = 0; i < len; i += 1 + i % 13) writes.push_back(bytes.substr(i, 1 + i % 13));
    std::string enc = encode("base64", writes);
    EXPECT_EQ(enc.substr(0, enc.find("\r\n")), util::Base64Encode(bytes).substr(0, 76)) << len;
    EXPECT_EQ(decode("base64", enc, len < 5000).first, bytes) << len;
  }
}

TEST(QuotedPrintable, LenientDecoding) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"caf=C3=A9 =e2=82=ac\r\n", "café €\r\n"},
      {"soft =\r\nbreak\r\n", "soft break\r\n"},
      {"soft with blanks after =  \t\r\nbreak", "soft with blanks after break"},
      {"bare LF soft=\nbreak\n", "bare LF softbreak\n"},
      {"trailing blanks   \r\nnext", "trailing blanks\r\nnext"},
      {"literal = sign and =XY and =4", "literal = sign and =XY and =4"},
      {"ends with soft=", "ends with soft"},
      {"ctl \x01 and 8bit \xd0\xb9 pass", "ctl \x01 and 8bit \xd0\xb9 pass"},
      {"", ""},
  };
  for (auto& c : cases) {
    for (bool slow : {false, true}) {
      auto [out, err] = decode("quoted-printable", c.in, slow);
      EXPECT_EQ(out, c.want) << c.in;
      EXPECT_EQ(err, "") << c.in;
    }
  }
  std::string longLine(10000, 'q');
  EXPECT_EQ(decode("quoted-printable", longLine + "=\r\nx").first, longLine + "x");
}

TEST(QuotedPrintable, WriterLinesAndLineEnds) {
  std::string before;
  std::string out =
      encode("quoted-printable",
             {"caf\xc3\xa9 =\t \n", std::string(200, 'w') + " end\r\n", "no end"}, &before);
  // Just the blank directly before the line end is encoded; the tab ahead of it is then no longer
  // last and stays literal.
  EXPECT_TRUE(out.starts_with("caf=C3=A9 =3D\t=20\r\n")) << out;
  EXPECT_TRUE(out.ends_with("no end")) << out;
  EXPECT_FALSE(before.ends_with("no end")) << "the last line waits for Close";
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find("\r\n", start);
    if (end == std::string::npos) end = out.size();
    EXPECT_LE(end - start, 76u) << out.substr(start, end - start);
    start = end + 2;
  }
  EXPECT_EQ(decode("quoted-printable", out).first,
            "caf\xc3\xa9 =\t \r\n" + std::string(200, 'w') + " end\r\nno end");
  // A blank before the end of the text is encoded too.
  EXPECT_EQ(encode("quoted-printable", {"x "}), "x=20");
  // CR alone, CRLF and LF alone are three line ends.
  EXPECT_EQ(encode("quoted-printable", {"a\rb\r\n\nc"}), "a\r\nb\r\n\r\nc");
  EXPECT_EQ(encode("quoted-printable", {"blank \r", "\nnext"}), "blank=20\r\nnext");
}

TEST(QuotedPrintable, RoundTripKeepsTextWithCRLF) {
  std::mt19937 rng(11);
  for (int round = 0; round < 50; round++) {
    std::string text;
    size_t len = rng() % 600;
    for (size_t i = 0; i < len; i++) {
      unsigned v = rng() % 20;
      if (v == 5) {
        text += "\r\n";
        continue;
      }
      // Values from 6 up give the letters g to t. A CR occurs only within a CRLF, which the
      // conversion below relies on.
      text.push_back(v == 0   ? '\n'
                     : v == 1 ? ' '
                     : v == 2 ? '='
                     : v == 3 ? '\t'
                     : v == 4 ? static_cast<char>(0xd0 + rng() % 16)
                              : static_cast<char>('a' + v));
    }
    // Every line end, CRLF or LF alone, comes back as CRLF.
    std::string crlf;
    for (size_t i = 0; i < text.size(); i++) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      crlf += text[i] == '\n' ? std::string("\r\n") : std::string(1, text[i]);
    }
    // Written in pieces of every size, as a stream would.
    std::vector<std::string> pieces;
    // Lengths repeat 1, 2, 4, cutting at 1, 3, 7, 8, 10, 14 and so on, so a CRLF can fall across
    // two writes.
    for (size_t i = 0; i < text.size(); i += 1 + i % 7) pieces.push_back(text.substr(i, 1 + i % 7));
    EXPECT_EQ(decode("quoted-printable", encode("quoted-printable", pieces)).first, crlf);
  }
}

}  // namespace
}  // namespace orvo::common::rawmessage
