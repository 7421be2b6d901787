/*
 * Checks the header walk, the decoding of encoded words and the opening of a message on texts
 * written out in the code, so that expected values can be worked out from the input. The helpers
 * parse a fresh message for each use, because walking or rendering one reads its body. Small
 * messages are compared exactly, while very deep nesting is only held to upper bounds.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/test_support.h"
#include "internal/types/imapview/text_parts.h"

namespace orvo::plugins::mailstorage::pgsql2::imap_tools {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HeaderItem; inside the unnamed namespace below it would not be found.
void PrintTo(const HeaderItem& i, std::ostream* os) {
  *os << "{" << i.Name << " | " << i.RawValue << " | " << i.Decoded << "}";
}

namespace {

using testing::Message;

PartsHeaders Walk(const std::string& msg) {
  return GetPartsHeaders(common::Context::Background(), *Message(msg));
}

// Part 1 is plain text, part 2 a multipart with the parts 2.1 and 2.2, and part 3 an attached
// message. The boundaries differ so that a line of the inner multipart cannot end a part of the
// outer one.
const std::string kMixed =
    "Subject: top\r\nContent-Type: multipart/mixed; boundary=outer\r\n\r\n"
    "--outer\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
    "--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
    "--inner\r\nContent-Type: text/plain\r\n\r\nalt plain\r\n"
    "--inner\r\nContent-Type: text/html\r\n\r\n<p>alt html</p>\r\n"
    "--inner--\r\n\r\n"
    "--outer\r\nContent-Type: message/rfc822\r\n\r\n"
    "Subject: inner message\r\n\r\ninner body\r\n"
    "--outer--\r\n";

TEST(GetPartsHeaders, PathsDepthFirst) {
  PartsHeaders ph = Walk(kMixed);
  EXPECT_EQ(ph.Paths, (std::vector<SectionPath>{{}, {1}, {2}, {2, 1}, {2, 2}, {3}}));
  // The indexes below rely on both lists being equally long: index 0 is the message, with its
  // Subject and Content-Type, 4 is part (2, 2) and 5 is part (3).
  ASSERT_EQ(ph.Items.size(), ph.Paths.size());
  EXPECT_EQ(ph.Items[0].size(), 2u);
  EXPECT_EQ(ph.Items[4], (std::vector<HeaderItem>{{"Content-Type", "text/html", "text/html"}}));
  // Of the attached message only the part's own header is walked.
  EXPECT_EQ(ph.Items[5],
            (std::vector<HeaderItem>{{"Content-Type", "message/rfc822", "message/rfc822"}}));

  // A message without parts still gives one entry, under the empty path.
  PartsHeaders single = Walk("Subject: one\r\n\r\nbody\r\n");
  EXPECT_EQ(single.Paths, (std::vector<SectionPath>{{}}));
  EXPECT_EQ(single.Items[0], (std::vector<HeaderItem>{{"Subject", "one", "one"}}));
}

TEST(GetPartHeaderItems, NamesRawValuesAndIndexTexts) {
  // SUBJECT and X-Note carry the same word, but only the first is a text field, whatever its case.
  // The second Subject holds six bytes that are not valid UTF-8. In To a fold separates two words,
  // and Received has bare LF line ends.
  const std::string header =
      "SUBJECT: =?utf-8?b?0J/RgNC40LLQtdGCINC80LjRgA==?=\r\n"
      "X-Note: =?utf-8?b?0J/RgNC40LLQtdGCINC80LjRgA==?=\r\n"
      "Subject: \xcf\xf0\xe8\xe2\xe5\xf2\r\n"
      "To: =?utf-8?b?0JDQvdC90LA=?=\r\n =?utf-8?b?INCf0LXRgtGA0L7QstCw?= <anna@x.org>\r\n"
      "Cc  :   =?windows-1251?b?z/Do4uXyIOzo8A==?=  \r\n"
      "Received: from a\n\tby b\n";
  PartsHeaders ph = Walk(header + "\r\nbody\r\n");
  ASSERT_EQ(ph.Items.size(), 1u);
  const std::string fffd6 =
      "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  // Each of the six bad bytes becomes one U+FFFD, in the raw value too. The fold in To is dropped,
  // and the blank in the decoded name comes from inside the second word. Received gets CRLF inside
  // and loses its last line end.
  EXPECT_EQ(ph.Items[0],
            (std::vector<HeaderItem>{
                {"SUBJECT", "=?utf-8?b?0J/RgNC40LLQtdGCINC80LjRgA==?=", "Привет мир"},
                {"X-Note", "=?utf-8?b?0J/RgNC40LLQtdGCINC80LjRgA==?=",
                 "=?utf-8?b?0J/RgNC40LLQtdGCINC80LjRgA==?="},
                {"Subject", fffd6, fffd6},
                {"To", "=?utf-8?b?0JDQvdC90LA=?=\r\n =?utf-8?b?INCf0LXRgtGA0L7QstCw?= <anna@x.org>",
                 "Анна Петрова <anna@x.org>"},
                {"Cc", "=?windows-1251?b?z/Do4uXyIOzo8A==?=", "Привет мир"},
                {"Received", "from a\r\n\tby b", "from a\r\n\tby b"},
            }));
}

TEST(DecodeWordsTolerant, Table) {
  struct Case {
    std::string in, want;
  };
  // An undecodable word stays as written and keeps the blank after it, as the x-unknown case
  // shows, though the next word is decoded. The base64 text folded in the middle decodes only once
  // the fold is taken out. Text without a proper letter or an end mark passes through unchanged.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
      {"=?utf-8?q?a?=\r\n =?utf-8?q?b?= c", "ab c"},
      {"x =?utf-8?q?a?= y", "x a y"},
      {"=?x-unknown?q?a?= =?utf-8?q?b?=", "=?x-unknown?q?a?= b"},
      {"=?utf-8?b?0J/RgNC4\r\n 0LLQtdGC?=", "Привет"},
      {"=?windows-1251?B?z/Do4uXy?=", "Привет"},
      {"=?utf-8?b?***?= tail", "=?utf-8?b?***?= tail"},
      {"a =? b ?= c", "a =? b ?= c"},
      {"=?utf-8?q?unterminated", "=?utf-8?q?unterminated"},
      {"=?utf-8?Q?caf=C3=A9?=s", "cafés"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeWordsTolerant(c.in), c.want) << c.in;
}

// More parts in one level than a small integer holds keep their numbers.
TEST(GetPartsHeaders, ManyPartsInOneLevel) {
  std::string msg = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  for (int i = 1; i <= 300; i++) msg += fmt::format("--b\r\nX-N: {}\r\n\r\nx\r\n", i);
  msg += "--b--\r\n";
  PartsHeaders ph = Walk(msg);
  ASSERT_EQ(ph.Paths.size(), 301u);
  // Index 0 is the message itself, so index i is part i, 301 entries in all. The numbers lie on
  // both sides of 127 and 255, where a signed or an unsigned byte would wrap.
  for (int i : {1, 127, 128, 129, 255, 256, 300}) {
    EXPECT_EQ(ph.Paths[i], SectionPath{i});
    EXPECT_EQ(ph.Items[i][0].RawValue, std::to_string(i));
  }
  // Parsed anew, since Walk has read the body of its own message.
  auto part = Message(msg)->GetPartBySectionNum({300});
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->GetHeader()->Get("X-N"), "300");
  std::string bs = testing::Body(msg);
  // Only the length is compared: 300 parts of 39 characters and 10 for the enclosing list make
  // 11710. A part counts 1 byte and 0 lines because the CRLF before a boundary belongs to the
  // boundary.
  EXPECT_EQ(bs.size(), 300 * std::string(R"(("text" "plain" NIL NIL NIL "7bit" 1 0))").size() +
                           std::string(R"(( "mixed"))").size());
}

// Mail that anyone can send nests as deep as it likes; what the server
// derives from it stays bounded and the server stays up.
TEST(Nesting, DeepMessagesAreBounded) {
  // Three shapes are built: 20000 multiparts inside one another, 100000 attached messages in a
  // row, and 20000 pairs of the two that are never closed.
  const int depth = 20000;
  std::string multiparts, rfc822s, alternating;
  for (int i = 0; i < depth; i++)
    multiparts += fmt::format("Content-Type: multipart/mixed; boundary=b{}\r\n\r\n--b{}\r\n", i, i);
  multiparts += "\r\nleaf\r\n";
  // Closed from the innermost outwards, hence the count down.
  for (int i = depth - 1; i >= 0; i--) multiparts += fmt::format("--b{}--\r\n", i);
  for (int i = 0; i < depth * 5; i++) rfc822s += "Content-Type: message/rfc822\r\n\r\n";
  rfc822s += "leaf\r\n";
  for (int i = 0; i < depth; i++)
    alternating += fmt::format(
        "Content-Type: multipart/mixed; boundary=b{}\r\n\r\n--b{}\r\n"
        "Content-Type: message/rfc822\r\n\r\n",
        i, i);
  for (const std::string* msg : {&multiparts, &rfc822s, &alternating}) {
    for (bool ext : {false, true}) {
      std::string bs = ext ? testing::BodyExt(*msg) : testing::Body(*msg);
      // Opening parentheses stand for the size of the structure: their number must follow
      // kMaxNesting, not the depth of the input.
      size_t opened = std::count(bs.begin(), bs.end(), '(');
      EXPECT_LT(opened, static_cast<size_t>(kMaxNesting) * 20);
    }
    PartsHeaders ph = Walk(*msg);
    // With a single part on each level, depths 0 to kMaxNesting give at most kMaxNesting + 1
    // paths, and the last path is the longest.
    EXPECT_LE(ph.Paths.size(), static_cast<size_t>(kMaxNesting) + 1);
    EXPECT_LE(ph.Paths.back().size(), static_cast<size_t>(kMaxNesting));
  }
}

// The plain text inside the alternative and the attached message's body are both passed over, so
// kMixed gives "first" alone.
TEST(MsgDecodedTextParts, OnlyDirectTextParts) {
  auto texts =
      types::imapview::MsgDecodedTextParts(common::Context::Background(), *Message(kMixed));
  EXPECT_EQ(texts, std::vector<std::string>{"first"});
  // The only text lies one multipart further down, so the result is empty rather than "hidden".
  const std::string onlyAlternative =
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
      "--o\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n"
      "--i\r\nContent-Type: text/plain\r\n\r\nhidden\r\n--i--\r\n--o--\r\n";
  EXPECT_TRUE(types::imapview::MsgDecodedTextParts(common::Context::Background(),
                                                         *Message(onlyAlternative))
                  .empty());
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::imap_tools

namespace orvo::plugins::mailstorage::pgsql2::imap_tools {
namespace {

TEST(GetRawImapMessage, RefusesMalformedHeaders) {
  struct Case {
    std::string msg, err;
  };
  // The header begins with a continuation line, has a line without a colon, or has a blank inside
  // a name. Blanks just before the colon are accepted, as the "Cc  :" field above shows.
  const Case cases[] = {
      {" Subject: x\r\n\r\n", "message: malformed MIME header initial line:  Subject: x"},
      {"Subject x\r\n\r\n", "message: malformed MIME header line: Subject x"},
      {"Sub ject: x\r\n\r\n", "message: malformed MIME header key: Sub ject"},
  };
  for (const auto& c : cases) {
    auto m = GetRawImapMessage(common::Context::Background(),
                               common::helpers::NewBytesReaderWriter(c.msg));
    ASSERT_FALSE(m.has_value()) << c.msg;
    // GetRawImapMessage wraps its errors in a trace, which has to come off before the bare text
    // can be compared.
    EXPECT_EQ(common::trace::UnTrace(m.error()).Text(), c.err);
  }
  // Each call reads the file from its start again.
  auto rw = common::helpers::NewBytesReaderWriter("Subject: again\r\n\r\nbody\r\n");
  // Both turns share one reader, and the first also reads the body, so the second depends on the
  // seek to the start.
  for (int i = 0; i < 2; i++) {
    auto m = GetRawImapMessage(common::Context::Background(), rw);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)->GetHeader()->Get("Subject"), "again");
    EXPECT_EQ(*(*m)->GetBody(), "body\r\n");
  }
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::imap_tools
