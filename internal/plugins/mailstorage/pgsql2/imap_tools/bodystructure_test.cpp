/*
 * Feeds raw message text to the builders of the ENVELOPE, BODY and BODYSTRUCTURE items and
 * compares what comes back. Small hand-written messages are held against complete expected texts.
 * Where the result depends on charset detection, the tests check properties instead: valid UTF-8,
 * no NUL bytes, and literal counts that match the bytes after them. The last test has no expected
 * texts of its own: it runs the joint walk and the two single walks over the same messages and
 * demands equal results, so it can use odd shapes and corpus files alike.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::imap_tools {
namespace {

using testing::Body;
using testing::BodyExt;
using testing::Envelope;

// Every literal "{n}" CRLF is followed by exactly n bytes and then by what
// may follow a string inside a list; the whole text is valid UTF-8.
::testing::AssertionResult LiteralsInStep(const std::string& s) {
  // Checked first because a byte count can be in step even when the bytes themselves cannot be
  // sent as UTF-8.
  if (!common::util::IsValidUTF8(s)) return ::testing::AssertionFailure() << "not UTF-8";
  for (size_t i = 0; (i = s.find('{', i)) != std::string::npos;) {
    size_t close = s.find("}\r\n", i);
    // The search for the end of a marker starts at this brace, so finding none means no complete
    // marker lies further on either. A text with no literal at all therefore passes, and a caller
    // that expects one has to look for it separately.
    if (close == std::string::npos) return ::testing::AssertionSuccess();
    std::string digits = s.substr(i + 1, close - i - 1);
    // A brace in ordinary text is not a marker. Moving on by one character, not past the closing
    // brace, still finds a real marker that begins in between, as in "{a{12}".
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
      i++;
      continue;
    }
    // The 3 covers the closing brace and CRLF. In "(NIL {101}" CRLF the opening brace is at 5 and
    // the closing one at 9, so the text starts at 12 and the character after it is at 9 + 3 + 101
    // = 113.
    size_t after = close + 3 + std::stoul(digits);
    // Reaching the end of the text is a failure too: a literal here sits inside a list, so at
    // least the closing parenthesis must follow it.
    if (after >= s.size() || (s[after] != ' ' && s[after] != ')'))
      return ::testing::AssertionFailure() << "literal at " << i << " out of step";
    // Jumps over the literal's content, so that braces within a subject are not read as markers.
    i = after;
  }
  return ::testing::AssertionSuccess();
}

// Gives 26 lines of 76 characters with CRLF and a last line of 20 without one: 26 * 78 + 20 = 2048
// bytes, the size expected for the image part. The CRLF the caller adds belongs to the delimiter
// after it and is not counted.
std::string pngBody() {
  std::string b;
  for (int i = 0; i < 26; i++) b += std::string(76, 'A') + "\r\n";
  return b + std::string(20, 'A');
}

TEST(ToolBodyStruct, GoldenTexts) {
  // The text part ends in two CRLFs, and the second belongs to the delimiter. That leaves 10
  // digits and one CRLF, hence 12 bytes and 1 line.
  const std::string mixed =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n0123456789\r\n\r\n"
      "--b\r\nContent-Type: image/png; name=a.png\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      pngBody() + "\r\n--b--\r\n";
  // The attached message is 13 + 17 bytes of header lines, 2 of blank line and 6 of body, 38 in
  // all with 4 line ends. The structure nested inside it counts the inner body alone: 6 bytes, 1
  // line.
  const std::string attached =
      "Content-Type: message/rfc822\r\n\r\n"
      "Subject: in\r\nFrom: A <a@b.c>\r\n\r\nbody\r\n";
  struct Case {
    const char* name;
    std::string msg;
    std::string body, bodyExt;  // bodyExt empty: not checked
  };
  // Sizes are taken after bare LF becomes CRLF: "line1" and "abc" with their line ends make 7 + 5
  // = 12. Only a Content-Type of exactly "message/rfc822" is opened as a message; with a parameter
  // or in capitals it gets just a size. Type and subtype are cut from the raw header, so they
  // survive parameters that fail to parse. Language tags are split but not trimmed, hence " fr". A
  // multipart in which no part was read gets no extension data, so both its forms are equal.
  const Case cases[] = {
      {"no Content-Type, bare LF counted as CRLF", "Subject: x\n\nline1\nabc\n",
       R"(("text" "plain" NIL NIL NIL "7bit" 12 2))",
       R"(("text" "plain" NIL NIL NIL "7bit" 12 2 NIL NIL NIL NIL))"},
      {"capitals as written, parameter name in lower case",
       "Content-Type: TEXT/PLAIN; CHARSET=UTF-8\r\n\r\nhello\r\n",
       R"(("TEXT" "PLAIN" ("charset" "UTF-8") NIL NIL "7bit" 7 1))", ""},
      {"message/rfc822 with a parameter is a basic part",
       "Content-Type: message/rfc822; x=y\r\n\r\nSubject: in\r\n\r\nbody\r\n",
       R"(("message" "rfc822" ("x" "y") NIL NIL "7bit" 21))",
       R"(("message" "rfc822" ("x" "y") NIL NIL "7bit" 21 NIL NIL NIL NIL))"},
      {"MESSAGE/RFC822 is a basic part",
       "Content-Type: MESSAGE/RFC822\r\n\r\nSubject: in\r\n\r\nbody\r\n",
       R"(("MESSAGE" "RFC822" NIL NIL NIL "7bit" 21))", ""},
      {"attached message", attached,
       R"(("message" "rfc822" NIL NIL NIL "7bit" 38 (NIL "in" (("A" NIL "a" "b.c")) (("A" NIL "a" "b.c")) (("A" NIL "a" "b.c")) NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 6 1) 4))",
       R"(("message" "rfc822" NIL NIL NIL "7bit" 38 (NIL "in" (("A" NIL "a" "b.c")) (("A" NIL "a" "b.c")) (("A" NIL "a" "b.c")) NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 6 1 NIL NIL NIL NIL) 4 NIL NIL NIL NIL))"},
      {"unreadable attached message", "Content-Type: message/rfc822\r\n\r\n  starts with blank\r\n",
       R"(("message" "rfc822" NIL NIL NIL "7bit" 21 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) ("text" "plain" NIL NIL NIL "7bit" 0 0) 1))",
       ""},
      {"mixed", mixed,
       R"((("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 12 1)("image" "png" ("name" "a.png") NIL NIL "base64" 2048) "mixed"))",
       R"((("text" "plain" ("charset" "utf-8") NIL NIL "7bit" 12 1 NIL NIL NIL NIL)("image" "png" ("name" "a.png") NIL NIL "base64" 2048 NIL NIL NIL NIL) "mixed" ("boundary" "b") NIL NIL NIL))"},
      {"every extension item",
       "Content-Type: application/pdf; name=a.pdf\r\n"
       "Content-Disposition: ATTACHMENT; filename=\"a.pdf\"; size=\"\"\r\n"
       "Content-Language: en, fr\r\nContent-Location: http://x/a.pdf\r\n"
       "Content-ID: <id1>\r\nContent-Description: A \"big\" file\r\n"
       "Content-Transfer-Encoding: Base64\r\n\r\nJVBE\r\n",
       R"(("application" "pdf" ("name" "a.pdf") "<id1>" "A \"big\" file" "Base64" 6))",
       R"(("application" "pdf" ("name" "a.pdf") "<id1>" "A \"big\" file" "Base64" 6 NIL ("attachment" ("filename" "a.pdf")) ("en" " fr") "http://x/a.pdf"))"},
      {"inline without parameters", "Content-Disposition: inline\r\n\r\nx",
       R"(("text" "plain" NIL NIL NIL "7bit" 1 0))",
       R"(("text" "plain" NIL NIL NIL "7bit" 1 0 NIL ("inline" NIL) NIL NIL))"},
      {"unparsable Content-Type and disposition",
       "Content-Type: text/plain; charset=a; charset=b\r\nContent-Disposition: ; x\r\n\r\n",
       R"(("text" "plain" NIL NIL NIL "7bit" 0 0))",
       R"(("text" "plain" NIL NIL NIL "7bit" 0 0 NIL NIL NIL NIL))"},
      {"multipart without readable parts",
       "Content-Type: multipart/alternative; boundary=zz\r\n\r\nno delimiters\r\n",
       R"(( "alternative"))", R"(( "alternative"))"},
      {"multipart without boundary",
       "Content-Type: multipart/Mixed\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n", R"(( "Mixed"))", ""},
      {"truncated multipart keeps the bytes read",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\ncut off",
       R"((("text" "plain" NIL NIL NIL "7bit" 7 0) "mixed"))", ""},
      {"parameter values and encoded parameters",
       "Content-Type: text/plain; name*=utf-8''%D1%84.txt; format=flowed; x=\"\"\r\n\r\n",
       R"(("text" "plain" ("format" "flowed" "name" "ф.txt") NIL NIL "7bit" 0 0))", ""},
  };
  for (const auto& c : cases) {
    // The comparison is on the whole text, so a change in spacing, case or NIL placement fails as
    // well. The case name is what tells the rows apart in the output.
    EXPECT_EQ(Body(c.msg), c.body) << c.name;
    if (!c.bodyExt.empty()) {
      EXPECT_EQ(BodyExt(c.msg), c.bodyExt) << c.name;
    }
  }
}

TEST(EnvelopeFields, GoldenTexts) {
  // The two lengths on either side of the limit in envelope(): a subject of up to 100 bytes is
  // quoted, a longer one becomes a literal.
  const std::string s100(100, 's'), s101(101, 's');
  struct Case {
    const char* name;
    std::string header;
    std::string want;
  };
  // An empty Sender or Reply-To takes the finished From text, which is why one From address shows
  // up three times. A group contributes its members without its name, and an empty group gives
  // NIL. Bytes of a display name that are not UTF-8 are replaced before the address is parsed, so
  // three such bytes come out as three U+FFFD. A list that cannot be parsed turns only its own
  // field into NIL; the Cc beside it is kept.
  const Case cases[] = {
      {"all fields",
       "Date: Mon, 7 Feb 1994 21:52:25 -0800\r\nSubject: afternoon meeting\r\n"
       "From: Fred Foobar <foobar@Blurdybloop.example>\r\nSender: s@x.org\r\n"
       "Reply-To: r@x.org\r\nTo: mooch@owatagu.example\r\nCc: c1@x.org, C Two <c2@x.org>\r\n"
       "Bcc: b@x.org\r\nIn-Reply-To: <a@b>\r\nMessage-ID: <B27397-0100000@Blurdybloop.example>\r\n",
       R"(("Mon, 7 Feb 1994 21:52:25 -0800" "afternoon meeting" (("Fred Foobar" NIL "foobar" "Blurdybloop.example")) ((NIL NIL "s" "x.org")) ((NIL NIL "r" "x.org")) ((NIL NIL "mooch" "owatagu.example")) ((NIL NIL "c1" "x.org")("C Two" NIL "c2" "x.org")) ((NIL NIL "b" "x.org")) "<a@b>" "<B27397-0100000@Blurdybloop.example>"))"},
      {"nothing at all", "X-Other: 1\r\n", "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"sender and reply-to repeat from", "From: Ann <ann@x.org>\r\n",
       R"((NIL NIL (("Ann" NIL "ann" "x.org")) (("Ann" NIL "ann" "x.org")) (("Ann" NIL "ann" "x.org")) NIL NIL NIL NIL NIL))"},
      {"100 bytes are quoted", "Subject: " + s100 + "\r\n",
       "(NIL \"" + s100 + "\" NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"101 bytes are a literal", "Subject: " + s101 + "\r\n",
       "(NIL {101}\r\n" + s101 + " NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"quotes and backslashes", "Subject: say \"hi\" \\ bye\r\n",
       R"((NIL "say \"hi\" \\ bye" NIL NIL NIL NIL NIL NIL NIL NIL))"},
      {"groups", "From: undisclosed-recipients:;\r\nTo: team: a@x.org, B <b@y.org>;\r\n",
       R"((NIL NIL NIL NIL NIL ((NIL NIL "a" "x.org")("B" NIL "b" "y.org")) NIL NIL NIL NIL))"},
      {"8-bit display name", "From: \xcf\xf0\xe8 <p@x.org>\r\n",
       "(NIL NIL ((\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\" NIL \"p\" \"x.org\")) "
       "((\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\" NIL \"p\" \"x.org\")) "
       "((\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\" NIL \"p\" \"x.org\")) NIL NIL NIL NIL NIL)"},
      {"unparsable list alone is NIL", "To: Bob <bob@>\r\nCc: c@x.org\r\n",
       R"((NIL NIL NIL NIL NIL NIL ((NIL NIL "c" "x.org")) NIL NIL NIL))"},
      {"encoded name before the address stays, a comment is decoded",
       "From: =?utf-8?q?Ann_B?= <ann@x.org>\r\nTo: bob@x.org (=?utf-8?q?Bob_C?=)\r\n",
       R"((NIL NIL (("=?utf-8?q?Ann_B?=" NIL "ann" "x.org")) (("=?utf-8?q?Ann_B?=" NIL "ann" "x.org")) (("=?utf-8?q?Ann_B?=" NIL "ann" "x.org")) (("Bob C" NIL "bob" "x.org")) NIL NIL NIL NIL))"},
  };
  // Each header text already ends in CRLF, so the CRLF added here makes the blank line that closes
  // the header.
  for (const auto& c : cases) EXPECT_EQ(Envelope(c.header + "\r\nbody\r\n"), c.want) << c.name;
}

// The count of a long subject is that of the bytes sent, whatever the
// conversion to UTF-8 removed or replaced.
TEST(EnvelopeFields, LiteralCountsTheBytesSent) {
  // All three exceed 100 bytes and so become literals: 121, 110 and 121 bytes before conversion.
  // They cover a NUL byte, text in a single-byte charset and text that is UTF-8 already. The NUL
  // is built with an explicit length because a plain C string would end at it.
  const std::string subjects[] = {
      std::string(60, 'a') + std::string("\0", 1) + std::string(60, 'b'),
      std::string(50, 'c') + "\xcf\xf0\xe8\xe2\xe5\xf2 \xec\xe8\xf0" + std::string(50, 'd'),
      "Привет мир, " + std::string(100, 'e'),
  };
  for (const auto& s : subjects) {
    // The charset is detected on the whole envelope, not per field, so the 8-bit From name takes
    // part in the detection that decides how the subject is converted.
    std::string env = Envelope("Subject: " + s + "\r\nFrom: \xc0\xed\xed\xe0 <a@x.org>\r\n\r\n");
    EXPECT_TRUE(LiteralsInStep(env)) << env;
    // LiteralsInStep also accepts a text without literals, so the presence of one is checked on
    // its own.
    EXPECT_NE(env.find("}\r\n"), std::string::npos) << env;
    // Inside an attached message the envelope is converted first and then placed in the outer
    // structure. A second conversion there could change the literal's bytes, so this path is
    // checked too.
    std::string attached =
        Body("Content-Type: message/rfc822\r\n\r\nSubject: " + s + "\r\n\r\nx\r\n");
    EXPECT_TRUE(LiteralsInStep(attached)) << attached;
  }
  std::string env = Envelope("Subject: " + std::string(60, 'a') + std::string("\0", 1) +
                             std::string(60, 'b') + "\r\n\r\n");
  // Being in step does not show which bytes were kept. Of the 121 bytes only the NUL may go, so
  // the count must be exactly 120.
  EXPECT_NE(env.find("{120}\r\n"), std::string::npos) << env;
}

// Text the conversion leaves alone (the items of a multipart itself, or
// text whose charset the detector cannot tell) still comes out as UTF-8
// without NUL bytes.
TEST(EnvelopeFields, AlwaysUTF8) {
  // The second text holds two NUL bytes, so its length of 32 is given by hand and has to change
  // along with the text.
  const std::string headers[] = {
      // UTF-8 with one stray byte: the detector gives up on it.
      "Date: Tue, 15 Dec 2026 10:2\xffs0:30 +0300\r\n"
      "From: \xd0\x9c\xd0\xb0\xd1\x80\xd0\xb8\xd1\x8f <maria@example.org>\r\n"
      "Subject: \xd0\xa1\xd1\x8b\xd1\x80\xd0\xbe\xd0\xb9 UTF-8\r\n",
      std::string("Subject: a\0b\r\nMessage-ID: <\x80\0>\r\n", 32),
  };
  for (const auto& h : headers) {
    std::string env = Envelope(h + "\r\nx\r\n");
    EXPECT_TRUE(common::util::IsValidUTF8(env)) << env;
    EXPECT_EQ(env.find('\0'), std::string::npos) << env;
  }
}

TEST(ToolBodyStruct, AlwaysUTF8) {
  // The multipart's own parameters are written only in the extended form, and multipartStruct does
  // not convert them; making them valid is left to Render. The part's name takes the other way,
  // through the conversion in bodyStruct.
  std::string msg =
      "Content-Type: multipart/mixed; boundary=b; name=\"\xe9t\xe9\"\r\n\r\n"
      "--b\r\nContent-Type: text/plain; name=\"caf\xe9\"\r\n\r\nx\r\n--b--\r\n";
  for (bool ext : {false, true}) {
    std::string s = ext ? BodyExt(msg) : Body(msg);
    EXPECT_TRUE(common::util::IsValidUTF8(s)) << s;
    EXPECT_EQ(s.find('\0'), std::string::npos);
  }
}


// Messages of every shape the walk treats apart: nested and attached
// multiparts, encoded words and 8-bit bytes in headers and parameters,
// bare LF, broken MIME (no boundary, no closing delimiter, a truncated part,
// a header that ends the body), nesting past the limit.
std::vector<std::pair<std::string, std::string>> shapes() {
  // Multiparts nested three levels more than kMaxNesting, each with its own boundary and none
  // closed. At depth kMaxNesting the walk stops asking for parts, so that multipart is written as
  // empty and the text at the bottom is not reached.
  std::string deep = "Subject: deep\r\n";
  for (int i = 0; i < kMaxNesting + 3; i++)
    deep += "Content-Type: multipart/mixed; boundary=d" + std::to_string(i) + "\r\n\r\n--d" +
            std::to_string(i) + "\r\n";
  deep += "Content-Type: text/plain\r\n\r\nbottom\r\n";
  // The same for attached messages: each Subject line runs on into the header of the next level,
  // and only the last blank line ends the chain. Once the limit is reached, innerMessage supplies
  // an empty message in place of the attached one, which ends the recursion.
  std::string rfc822Chain = "Subject: outer\r\n";
  for (int i = 0; i < kMaxNesting + 2; i++)
    rfc822Chain += "Content-Type: message/rfc822\r\n\r\nSubject: level " + std::to_string(i) +
                   "\r\n";
  rfc822Chain += "\r\nend\r\n";
  // The names serve only to identify a failing message. The text with a NUL byte carries its
  // length, 32, which must be kept in step when the text is edited.
  std::vector<std::pair<std::string, std::string>> out = {
      {"plain", "From: a@b.c\r\nSubject: hi\r\n\r\nbody\r\n"},
      {"bare LF multipart",
       "Content-Type: multipart/alternative; boundary=x\n\n--x\nContent-Type: text/plain\n\n"
       "one\n--x\nContent-Type: text/html; charset=iso-8859-1\n\n<p>\xe9</p>\n--x--\n"},
      {"nested and attached",
       "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\nContent-Type: multipart/mixed; "
       "boundary=\"o\"\r\nContent-Language: en, de\r\nContent-Location: http://x/y\r\n\r\n"
       "--o\r\nContent-Type: text/plain; charset=koi8-r\r\nContent-Disposition: inline\r\n"
       "Content-Transfer-Encoding: 8bit\r\n\r\n\xf0\xd2\xc9\xd7\xc5\xd4\r\n"
       "--o\r\nContent-Type: message/rfc822\r\nContent-Description: fwd\r\n\r\n"
       "From: =?ISO-8859-1?Q?Andr=E9?= <a@x.org>\r\nSubject: inner\r\nContent-Type: "
       "multipart/related; boundary=i; type=\"text/html\"\r\n\r\n--i\r\nContent-Type: "
       "text/html\r\n\r\n<b>x</b>\r\n--i\r\nContent-Type: image/gif; name*=utf-8''%E2%82%AC.gif"
       "\r\nContent-ID: <c@x>\r\nContent-Transfer-Encoding: base64\r\n\r\nR0lGOD==\r\n--i--\r\n"
       "\r\n--o\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
       "filename=\"\xe9t\xe9.bin\"\r\n\r\nAAAA\r\n--o--\r\n"},
      {"no boundary", "Content-Type: multipart/mixed\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n"},
      {"no closing delimiter",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
       "cut off"},
      {"truncated part header",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/pl"},
      {"junk between parts",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\npreamble\r\n--b\r\n\r\na\r\njunk\r\n--b"
       "\r\n\r\nb\r\n--b--\r\nepilogue\r\n"},
      {"8-bit header and NUL", std::string("Subject: caf\xe9\r\nX-Nul: a\0b\r\n\r\nx\r\n", 32)},
      {"empty message/rfc822", "Content-Type: message/rfc822\r\n\r\n"},
      {"deeper than the limit", deep},
      {"attached messages past the limit", rfc822Chain},
  };
  return out;
}

// The real-shaped messages of the MIME layer's corpus.
std::vector<std::pair<std::string, std::string>> corpus() {
  std::vector<std::pair<std::string, std::string>> out;
  namespace fs = std::filesystem;
  // The files are read from the source tree, so the build has to define ORVO_SOURCE_DIR. If the
  // directory does not exist, the iterator below throws.
  const fs::path corpus = fs::path(ORVO_SOURCE_DIR) / "internal/common/rawmessage/testdata";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(corpus))
    if (e.path().extension() == ".eml") files.push_back(e.path());
  // Directory iteration has no defined order; sorting makes every run report in the same one.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    // Binary mode keeps line ends as stored, since translating them would change the message under
    // test.
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out.emplace_back(f.filename().string(), ss.str());
  }
  return out;
}

// Guards the single walk that fills both forms. Each form is converted on its own, and extension
// data is part of the text its charset is detected on, so the extended form may be converted
// differently from the plain one. Neither may be affected by the other being built alongside.
TEST(ToolBodyStructs, BothFormsAsEachAlone) {
  auto all = shapes();
  auto real = corpus();
  // Without this, a corpus directory with no .eml files would pass unnoticed, leaving just the
  // hand-made shapes.
  ASSERT_FALSE(real.empty());
  all.insert(all.end(), real.begin(), real.end());
  for (const auto& [name, msg] : all) {
    auto both = ToolBodyStructs(common::Context::Background(), *testing::Message(msg));
    EXPECT_EQ(both.Body, Body(msg)) << name;
    EXPECT_EQ(both.BodyStructure, BodyExt(msg)) << name;
  }
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::imap_tools
