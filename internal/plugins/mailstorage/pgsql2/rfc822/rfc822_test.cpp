/*
 * Parses small messages held in memory and checks what the message interface gives for headers,
 * nested parts, decoding and broken input. Parse builds the message under test and Body reads it
 * through the interface. Since a body can be read only once, a test that needs a second look at
 * the same bytes parses the text again.
 */
#include "internal/plugins/mailstorage/pgsql2/rfc822/rfc822.h"

#include <gtest/gtest.h>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/rawmessage/entity.h"
#include "internal/common/trace/trace.h"

namespace orvo::plugins::mailstorage::pgsql2::rfc822 {
namespace {

namespace rm = common::rawmessage;

// The reader the entity is parsed from is also handed over as the message's file, which is what
// lets SeekBody work on the result. The info stays null until a test sets it.
std::shared_ptr<RawRfc822message> Parse(std::string bytes) {
  auto rw = common::helpers::NewBytesReaderWriter(std::move(bytes));
  auto e = rm::Read(rw);
  EXPECT_TRUE(e.has_value());
  return std::make_shared<RawRfc822message>(nullptr, std::make_shared<rm::RawEntity>(*e), rw);
}

std::string Body(types::ImapMessage& m) {
  auto b = m.GetBody();
  EXPECT_TRUE(b.has_value()) << b.error().Text();
  return b.value_or("");
}

// The header view supplies text/plain for a missing type but adds no charset parameter; the
// us-ascii default is filled in later, by GetDecodedText.
TEST(RawRfc822message, WithoutContentTypeIsUsAsciiText) {
  auto m = Parse("Subject: hi\r\n\r\nplain text\r\n");
  auto [mt, err] = m->GetHeader()->ContentType();
  EXPECT_FALSE(err);
  EXPECT_EQ(mt.type, "text/plain");
  EXPECT_TRUE(mt.params.empty());
  EXPECT_FALSE(m->IsMultipart());
  EXPECT_EQ(m->MultipartReader(), nullptr);
  auto text = m->GetDecodedText();
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, "plain text\r\n");
}

// Parsing lowers the case of the type and of the parameter name but keeps the parameter's value,
// so UTF-8 stays in capitals. Get and Text return the field as written and find it under any case
// of its name.
TEST(RawRfc822message, ContentTypeCaseAndRawValue) {
  auto m = Parse("Content-Type: Text/PLAIN; CharSet=\"UTF-8\"\r\n\r\nx\r\n");
  auto h = m->GetHeader();
  auto [mt, err] = h->ContentType();
  EXPECT_FALSE(err);
  EXPECT_EQ(mt.type, "text/plain");
  EXPECT_EQ(mt.params, (std::map<std::string, std::string>{{"charset", "UTF-8"}}));
  EXPECT_EQ(h->Get("content-type"), "Text/PLAIN; CharSet=\"UTF-8\"");
  EXPECT_EQ(*h->Text("CONTENT-TYPE"), "Text/PLAIN; CharSet=\"UTF-8\"");
}

// The sections are 1 for the text, 2 for the alternative with 2.1 and 2.2 inside it, and 3 for the
// image. The line break before a delimiter belongs to the delimiter, so the body of section 1 is
// "first" with no CRLF.
const std::string kMixed =
    "Content-Type: multipart/mixed; boundary=outer\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "first\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "alt plain\r\n"
    "--inner\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>alt html</p>\r\n"
    "--inner--\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: image/png\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0KGgo=\r\n"
    "--outer--\r\n";

TEST(RawRfc822message, PartsBySectionPath) {
  struct Case {
    std::vector<int> path;
    std::string type;  // empty: no part
    // Empty means the body is not compared, not that it is expected to be empty.
    std::string body;
  };
  // Zero and negative numbers act as 1, so {0} and {-5} both find the first part. {4} and {2, 3}
  // run past the last part, {1, 1} tries to go below a leaf, and the empty path gives the message
  // itself.
  const Case cases[] = {
      {{1}, "text/plain", "first"},
      {{2}, "multipart/alternative; boundary=inner", ""},
      {{2, 1}, "text/plain", "alt plain"},
      {{2, 2}, "text/html", "<p>alt html</p>"},
      {{3}, "image/png", "iVBORw0KGgo="},
      {{0}, "text/plain", "first"},
      {{-5}, "text/plain", "first"},
      {{4}, "", ""},
      {{2, 3}, "", ""},
      {{1, 1}, "", ""},
      {{}, "multipart/mixed; boundary=outer", ""},
  };
  for (const auto& c : cases) {
    // Each pass reads the body afresh.
    auto part = Parse(kMixed)->GetPartBySectionNum(c.path);
    std::string where = ::testing::PrintToString(c.path);
    if (c.type.empty()) {
      EXPECT_EQ(part, nullptr) << where;
      continue;
    }
    ASSERT_NE(part, nullptr) << where;
    EXPECT_EQ(part->GetHeader()->Get("Content-Type"), c.type) << where;
    if (!c.body.empty()) {
      EXPECT_EQ(Body(*part), c.body) << where;
    }
    EXPECT_EQ(part->MultipartReader() != nullptr, c.type.starts_with("multipart/")) << where;
  }
}

// The attached message is a multipart with a part of its own, yet the path does not descend into
// it: {2} finds the attachment and {2, 1} finds nothing.
TEST(RawRfc822message, AttachedMessageIsALeaf) {
  const std::string msg =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
      "--b\r\nContent-Type: message/rfc822\r\n\r\n"
      "Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n\r\ninner\r\n--c--\r\n"
      "--b--\r\n";
  EXPECT_EQ(Parse(msg)->GetPartBySectionNum({2, 1}), nullptr);
  EXPECT_NE(Parse(msg)->GetPartBySectionNum({2}), nullptr);
}

TEST(RawRfc822message, PartsCarryTheInfoOfTheirMessage) {
  auto m = Parse(kMixed);
  auto info = std::make_shared<types::ImapMsgInfo>();
  info->Uid = 7;
  // The info has to be set before parts are made, because the reader and each part take the
  // pointer the message holds at that moment.
  m->SetInfo(info);
  auto reader = m->MultipartReader();
  ASSERT_NE(reader, nullptr);
  int parts = 0;
  for (;;) {
    auto part = reader->NextPart();
    if (!part) {
      EXPECT_EQ(part.error(), rm::ErrEOF);
      break;
    }
    EXPECT_EQ((*part)->GetInfo(), info);
    parts++;
  }
  // The walk covers the top level only: the alternative counts as one part, and its two inner
  // parts are not visited.
  EXPECT_EQ(parts, 3);
  auto again = Parse(kMixed);
  again->SetInfo(info);
  auto part = again->GetPartBySectionNum({2, 2});
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->GetInfo(), info);
}

// Unfolding turns the line break and the two spaces after it into a single space, while Raw keeps
// the fold as it was stored.
TEST(RawRfc822message, FoldedFieldReadsUnfoldedAndRaw) {
  auto m = Parse("Subject: first\r\n  second\r\nTo: a@b.c\n\nbody\n");
  auto h = m->GetHeader();
  EXPECT_EQ(h->Get("Subject"), "first second");
  auto f = h->GetFields();
  ASSERT_TRUE(f->Next());
  EXPECT_EQ(f->Key(), "Subject");
  EXPECT_EQ(f->Value(), "first second");
  EXPECT_EQ(*f->Raw(), "Subject: first\r\n  second\r\n");
  ASSERT_TRUE(f->Next());
  EXPECT_EQ(*f->Raw(), "To: a@b.c\r\n");  // a bare LF reads as CRLF
  EXPECT_FALSE(f->Next());
}

// Get and Value leave encoded words alone; Text decodes them. The first subject is UTF-8 and
// decodes, the second names a charset the header decoder does not handle, so Text fails there
// while Value still gives the stored form.
TEST(RawRfc822message, EncodedWordsInFieldText) {
  auto m = Parse(
      "Subject: =?UTF-8?B?0J/RgNC40LLQtdGC?=\r\n"
      "Subject: =?windows-1251?B?z/Do4uXy?=\r\n\r\n");
  auto h = m->GetHeader();
  EXPECT_EQ(h->Get("Subject"), "=?UTF-8?B?0J/RgNC40LLQtdGC?=");
  auto f = h->FieldsByKey("subject");
  ASSERT_TRUE(f->Next());
  EXPECT_EQ(*f->Text(), "Привет");
  ASSERT_TRUE(f->Next());
  auto text = f->Text();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(common::trace::UnTrace(text.error()).Text(),
            "mime: unhandled charset \"windows-1251\"");
  EXPECT_EQ(f->Value(), "=?windows-1251?B?z/Do4uXy?=");
}

TEST(RawRfc822message, DecodingTheBody) {
  struct Case {
    std::string header, body;
    bool text;  // GetDecodedText, else GetDecoded
    std::string want, err;
  };
  // In quoted-printable =3D stands for an equals sign, so a=3Db becomes a=b. The two base64 lines
  // decode to abc and d and are joined across the line break. The bytes ED C9 D2 are the three
  // letters of the expected word in koi8-r.
  const Case cases[] = {
      // The last transfer encoding decides.
      {"Content-Transfer-Encoding: base64\r\nContent-Transfer-Encoding: quoted-printable\r\n",
       "a=3Db", false, "a=b", ""},
      {"Content-Transfer-Encoding: BASE64\r\n", "YWJj\r\nZA==\r\n", false, "abcd", ""},
      {"", "a=3Db", false, "", "no encoded data"},
      {"Content-Transfer-Encoding: x-uue\r\n", "a", false, "",
       "read body transfer encoding failed: unhandled encoding \"x-uue\""},
      {"Content-Type: text/plain; charset=koi8-r\r\nContent-Transfer-Encoding: "
       "quoted-printable\r\n",
       "=ED=C9=D2", true, "Мир", ""},
      {"Content-Type: image/png\r\n", "a", true, "", "not a text"},
      {"Content-Type: text/plain; charset=x-nonexistent\r\n", "a", true, "",
       "read body text failed: charset \"x-nonexistent\": "},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.header + "\r\n" + c.body);
    auto got = c.text ? m->GetDecodedText() : m->GetDecoded();
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.header;
      // What the charset lookup says after the name is its own.
      EXPECT_TRUE(common::trace::UnTrace(got.error()).Text().starts_with(c.err))
          << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.header << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.header;
  }
  // Get gives the first field, the decoder used the last.
  auto m = Parse("Content-Transfer-Encoding: base64\r\nContent-Transfer-Encoding: 7bit\r\n\r\nx");
  EXPECT_EQ(m->GetHeader()->Get("Content-Transfer-Encoding"), "base64");
  EXPECT_EQ(*m->GetDecoded(), "x");
}

TEST(RawRfc822message, OnePassOverTheBody) {
  auto m = Parse("Subject: s\r\n\r\nthe body\r\n");
  EXPECT_EQ(Body(*m), "the body\r\n");
  // A second read is not an error; it finds the stream at its end and gives no bytes.
  EXPECT_EQ(Body(*m), "");
  // The header stays readable after the body has gone.
  EXPECT_EQ(m->GetHeader()->Get("Subject"), "s");
  ASSERT_TRUE(m->SeekBody(0, 0).has_value());
}

// The rendering is not a byte copy of the input: a Mime-Version of 1.0 is written first and the
// stored field with 2.0 is left out.
TEST(RawRfc822message, AsBytesStartsWithMimeVersion) {
  auto m = Parse("Subject: s\r\nMIME-Version: 2.0\r\n\r\nbody\r\n");
  EXPECT_EQ(m->GetAsBytes(), "Mime-Version: 1.0\r\nSubject: s\r\n\r\nbody\r\n");
}

// The input ends without a closing delimiter. The free ReadBody reports that as an error and still
// returns the text before the break, where GetBody would give the error alone.
TEST(RawRfc822message, TruncatedPartKeepsItsBytes) {
  auto m = Parse("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\ncut off here");
  auto part = m->GetPartBySectionNum({1});
  ASSERT_NE(part, nullptr);
  BodyBytes b = ReadBody(*part);
  EXPECT_EQ(b.bytes, "cut off here");
  EXPECT_TRUE(b.err);
}

TEST(RawRfc822message, PartsHaveNoFile) {
  auto part = Parse(kMixed)->GetPartBySectionNum({1});
  ASSERT_NE(part, nullptr);
  EXPECT_FALSE(part->SeekBody(0, 0).has_value());
  // A false error means success: with no file to close, Close does nothing.
  EXPECT_FALSE(part->Close());
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::rfc822
