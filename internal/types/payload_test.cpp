/*
 * Takes raw messages through the payload and back to bytes, pinning the exact text at each stage.
 * A test fills a Payload with WriteAll or WriteLine, reads its header, body or decoded texts, may
 * change them through GetHeader or SetEncodedText, and compares the outcome. An orvo::Error is
 * true when something failed, so EXPECT_FALSE on such a call means success, while a Result is true
 * when it holds a value. SetEncodedText gets the payload's own header here, so header and body
 * change together. The last test has Python's email package read the rewritten messages
 * independently.
 */
#include "internal/types/payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/common/rawmessage/entity.h"
#include "tests/testsupport/python.h"

namespace orvo::types {
namespace {

namespace rm = common::rawmessage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Payload, LinesFillHeaderThenBody) {
  Payload p;
  EXPECT_FALSE(p.WriteLine("Subject: a\r\n"));
  EXPECT_FALSE(p.WriteLine("\r\n"));
  EXPECT_FALSE(p.WriteLine("b\r\n"));
  EXPECT_EQ(p.GetHeader().Len(), 1u);
  EXPECT_EQ(p.GetHeader().Get("Subject"), "a");
  EXPECT_EQ(p.GetBody(), "b\r\n");
  // A later empty line belongs to the body.
  EXPECT_FALSE(p.WriteLine("\r\n"));
  EXPECT_EQ(p.GetBody(), "b\r\n\r\n");
}

TEST(Payload, WriteAllKeepsALastLineWithoutLineEnd) {
  Payload p;
  ASSERT_FALSE(p.WriteAll("To: x@y\r\n\r\nline\r\nlast"));
  EXPECT_EQ(p.GetBody(), "line\r\nlast");
  EXPECT_EQ(p.GetFullPayload(), "To: x@y\r\n\r\nline\r\nlast");
}

TEST(Payload, BareLineFeedMessagesAreNotLost) {
  Payload p;
  ASSERT_FALSE(p.WriteAll("From: a@b\nSubject: hi\n  there\n\nbody 1\nbody 2\n"));
  EXPECT_EQ(p.GetHeader().Get("subject"), "hi there");
  EXPECT_EQ(p.GetBody(), "body 1\nbody 2\n");
  // Header lines come out with CRLF even if they came with a bare line feed, while the body keeps
  // its own line ends.
  EXPECT_EQ(p.GetFullPayload(), "From: a@b\r\nSubject: hi\r\n  there\r\n\r\nbody 1\nbody 2\n");

  // The line by line path must also take "\n" alone as the empty line; otherwise "x\n" would count
  // as header text and the body would stay empty.
  Payload lines;
  for (const char* l : {"From: a@b\n", "\n", "x\n"}) ASSERT_FALSE(lines.WriteLine(l));
  EXPECT_EQ(lines.GetFullPayload(), "From: a@b\r\n\r\nx\n");
}

TEST(Payload, AHeaderWithoutEmptyLineIsKept) {
  Payload all;
  ASSERT_FALSE(all.WriteAll("From: a@b\r\nSubject: only a header"));
  EXPECT_EQ(all.GetHeader().Get("Subject"), "only a header");
  EXPECT_EQ(all.GetFullPayload(), "From: a@b\r\nSubject: only a header\r\n\r\n");

  // Without an empty line WriteLine cannot know that the header is over, so GetFullPayload itself
  // has to give back the lines collected so far.
  Payload lines;
  ASSERT_FALSE(lines.WriteLine("From: a@b\r\n"));
  ASSERT_FALSE(lines.WriteLine("Subject: s\r\n"));
  EXPECT_EQ(lines.GetFullPayload(), "From: a@b\r\nSubject: s\r\n\r\n");
}

TEST(Payload, MalformedHeaderKeepsTheFieldsBeforeIt) {
  Payload p;
  EXPECT_FALSE(p.WriteLine("Subject: kept\r\n"));
  // A line without a colon is accepted here and reported with the empty line that ends the header,
  // so a caller has to check that call too.
  EXPECT_FALSE(p.WriteLine("no colon\r\n"));
  orvo::Error err = p.WriteLine("\r\n");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("malformed MIME header line"));
  EXPECT_EQ(p.GetHeader().Get("Subject"), "kept");
  // The failed parse still closes the header: later lines go to the body and are not taken for
  // further fields.
  EXPECT_FALSE(p.WriteLine("after\r\n"));
  EXPECT_EQ(p.GetBody(), "after\r\n");
}

TEST(Payload, FullPayloadKeepsReceivedFieldsAsTheyCame) {
  Payload p;
  ASSERT_FALSE(
      p.WriteAll("Received: from one\r\nDKIM-Signature: v=1; a=rsa-sha256;\r\n\td=example.org;\r\n"
                 "  b=abc\r\nReceived: from two\r\n\r\nbody\r\n"));
  // Add puts its field above the received ones, whose order among themselves must not change.
  p.GetHeader().Add("X-Added", "top");
  // The signature keeps its key and its folding byte for byte; the added
  // field is written anew.
  EXPECT_EQ(p.GetFullPayload(),
            "X-Added: top\r\nReceived: from one\r\n"
            "DKIM-Signature: v=1; a=rsa-sha256;\r\n\td=example.org;\r\n  b=abc\r\n"
            "Received: from two\r\n\r\nbody\r\n");

  // A long folded References field stays in lines far below 998 bytes.
  std::string refs = "References:";
  // Each id stands on a line that starts with a space, so all 40 continue the one field. The CRLF
  // added after refs below is then the empty line.
  for (int i = 0; i < 40; i++) refs += " <message-" + std::to_string(i) + "@mail.example.org>\r\n";
  Payload long_;
  ASSERT_FALSE(long_.WriteAll(refs + "\r\nbody"));
  std::string full = long_.GetFullPayload();
  EXPECT_EQ(full, refs + "\r\nbody");
  // Joined, the 40 ids make a value of about 1190 characters, too long for one line. The output
  // above can match only if it is built from the received lines, not from this value.
  EXPECT_GT(long_.GetHeader().Get("References").size(), 998u);
}

TEST(Payload, AddedValuesWithLineBreaksStayInTheirField) {
  Payload p;
  ASSERT_FALSE(p.WriteAll("Subject: s\r\n\r\nbody"));
  // Each line break in the value has to become a fold: the tab before "second" serves as it is,
  // "Bcc:" gets a leading space so that it starts no field of its own, and the empty line is
  // dropped because it would end the header.
  p.GetHeader().Add("X-Milter", "first\n\tsecond\r\nBcc: victim@example.org\r\n\r\nbody?");
  EXPECT_EQ(p.GetFullPayload(),
            "X-Milter: first\r\n\tsecond\r\n Bcc: victim@example.org\r\n body?\r\n"
            "Subject: s\r\n\r\nbody");
}

// The two parts differ in both charset and transfer encoding, so a mix-up between them shows. The
// format parameter, the preamble and the epilogue are there to see what a rewrite keeps and what
// it drops.
const char* kAlternative =
    "From: a@example.org\r\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--alt\r\n"
    "Content-Type: text/plain; charset=\"utf-8\"; format=flowed\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Caf=C3=A9 na=C3=AFve\r\n"
    "--alt\r\n"
    "Content-Type: text/html; charset=koi8-r\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "PGI+8NLJ18XUPC9iPg==\r\n"
    "--alt--\r\n"
    "epilogue\r\n";

// The parts of a multipart body: header fields in order and decoded text.
std::vector<std::pair<std::string, std::string>> partsOf(Payload& p) {
  std::vector<std::pair<std::string, std::string>> out;
  // The transfer encoding is not undone on this path: the second string of a pair is the part as
  // it stands in the body, for example "Caf=C3=A9".
  rm::RawEntity e = rm::RawNew(p.GetHeader(), rm::StringReader::View(p.GetBody()));
  auto mr = e.MultipartReader();
  EXPECT_NE(mr, nullptr);
  for (;;) {
    auto part = mr->NextPart();
    if (!part) {
      // The regular end of the parts also arrives as an error, ErrEOF; a different one means that
      // the multipart body is broken.
      EXPECT_EQ(part.error(), rm::ErrEOF) << part.error().Text();
      break;
    }
    std::string fields;
    for (size_t i = 0; i < part->Header.Len(); i++)
      fields += part->Header.At(i).key + ": " + part->Header.At(i).value + "\n";
    std::string raw;
    EXPECT_FALSE(rm::ReadAll(*part->Body, raw));
    out.emplace_back(fields, raw);
  }
  return out;
}

TEST(Payload, DecodesAndReencodesTextParts) {
  Payload p;
  ASSERT_FALSE(p.WriteAll(kAlternative));
  auto dec = p.GetDecodedText();
  ASSERT_TRUE(dec) << dec.error().Text();
  EXPECT_THAT(dec->Texts, ElementsAre("Café naïve", "<b>Привет</b>"));
  EXPECT_THAT(dec->MediaTypes, ElementsAre("text/plain", "text/html"));

  // These 134 bytes of UTF-8 become 180 base64 characters, enough to need more than one line.
  std::string html = "<p>" + std::string(120, 'h') + " Ещё</p>";
  ASSERT_FALSE(p.SetEncodedText({"Café, changed\r\n", html}, p.GetHeader()));
  auto parts = partsOf(p);
  ASSERT_EQ(parts.size(), 2u);
  // The charset changes to UTF-8 because the new text is written that way; the other parameter and
  // the part's transfer encoding stay.
  EXPECT_EQ(parts[0].first,
            "Content-Type: text/plain; charset=UTF-8; format=flowed;\n"
            "Content-Transfer-Encoding: quoted-printable\n");
  EXPECT_EQ(parts[0].second, "Caf=C3=A9, changed\r\n");
  EXPECT_EQ(parts[1].first,
            "Content-Type: text/html; charset=UTF-8;\nContent-Transfer-Encoding: base64\n");
  EXPECT_EQ(parts[1].second.find("\r\n"), 76u);
  // The multipart body is built anew from its parts, so the text before the first delimiter and
  // after the closing one is gone.
  EXPECT_FALSE(p.GetBody().starts_with("preamble"));
  EXPECT_TRUE(p.GetBody().ends_with("\r\n--alt--\r\n"));

  auto again = p.GetDecodedText();
  ASSERT_TRUE(again);
  EXPECT_THAT(again->Texts, ElementsAre("Café, changed\r\n", html));
}

TEST(Payload, AttachmentsAndOtherPartsPassUnchanged) {
  Payload p;
  ASSERT_FALSE(p.WriteAll(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
      "--b\r\nContent-Type: text/plain; name=a.txt\r\nContent-Disposition: attachment; "
      "filename=a.txt\r\n\r\nattached\r\n"
      "--b\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw==\r\n"
      "--b--\r\n"));
  auto dec = p.GetDecodedText();
  ASSERT_TRUE(dec);
  EXPECT_THAT(dec->Texts, ElementsAre("hello"));
  // One text is enough for three parts: the attachment is text/plain too, but its disposition
  // keeps it out of the list, and the texts are matched to the remaining text parts by order.
  ASSERT_FALSE(p.SetEncodedText({"bye"}, p.GetHeader()));
  auto parts = partsOf(p);
  ASSERT_EQ(parts.size(), 3u);
  // The part named no transfer encoding, so the rewrite states 8bit. The parts passed through keep
  // their fields and gain a Mime-Version on top.
  EXPECT_EQ(parts[0].first, "Content-Type: text/plain\nContent-Transfer-Encoding: 8bit\n");
  EXPECT_EQ(parts[0].second, "bye");
  EXPECT_EQ(parts[1].first,
            "Mime-Version: 1.0\nContent-Type: text/plain; name=a.txt\n"
            "Content-Disposition: attachment; filename=a.txt\n");
  EXPECT_EQ(parts[1].second, "attached");
  EXPECT_EQ(parts[2].first,
            "Mime-Version: 1.0\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n");
  EXPECT_EQ(parts[2].second, "iVBORw==");
}

TEST(Payload, SinglePartTexts) {
  Payload p;
  ASSERT_FALSE(p.WriteAll("Subject: s\r\n\r\nna\xefve\r\n"));
  auto dec = p.GetDecodedText();
  ASSERT_TRUE(dec);
  // US-ASCII by default: a byte above 127 becomes U+FFFD.
  EXPECT_THAT(dec->Texts, ElementsAre("na\xef\xbf\xbdve\r\n"));
  Payload nul;
  // The explicit length is needed because the text holds a NUL, which would end a plain C string.
  // The leading CRLF is an empty header, and decoding drops the NUL from the body.
  ASSERT_FALSE(nul.WriteAll(std::string("\r\na\0b", 5)));
  EXPECT_THAT(nul.GetDecodedText()->Texts, ElementsAre("ab"));

  ASSERT_FALSE(p.SetEncodedText({"plain"}, p.GetHeader()));
  EXPECT_EQ(p.GetHeader().Get("Content-Transfer-Encoding"), "8bit");
  // Pure ASCII text fits the default charset, so none is named.
  EXPECT_EQ(p.GetHeader().Get("Content-Type"), "text/plain");
  EXPECT_EQ(p.GetBody(), "plain");
  // Fields that the message lacked are added above the received Subject.
  EXPECT_EQ(p.GetHeader().At(0).key, "Content-Type");
  EXPECT_EQ(p.GetHeader().At(1).key, "Content-Transfer-Encoding");
  // Text beyond ASCII must not go out as implied US-ASCII.
  ASSERT_FALSE(p.SetEncodedText({"naïve"}, p.GetHeader()));
  // This call starts from the header the previous one left, "text/plain" with 8bit, so the charset
  // is added and the body holds the UTF-8 bytes unencoded.
  EXPECT_EQ(p.GetHeader().Get("Content-Type"), "text/plain; charset=UTF-8;");
  EXPECT_EQ(p.GetBody(), "naïve");

  Payload image;
  ASSERT_FALSE(image.WriteAll("Content-Type: image/png\r\n\r\nPNG"));
  auto none = image.GetDecodedText();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Texts.empty());
  EXPECT_TRUE(none->MediaTypes.empty());
  // With no text part an empty list is the right count, and the message gets no default fields
  // either.
  ASSERT_FALSE(image.SetEncodedText({}, image.GetHeader()));
  EXPECT_EQ(image.GetFullPayload(), "Content-Type: image/png\r\n\r\nPNG");
}

// A parameter that RFC 2231 decoding gave line breaks or non-ASCII text is
// written back encoded the same way: raw it could not stand in the field,
// and the rewrite would fail.
TEST(Payload, DecodedParametersAreWrittenBackEncoded) {
  Payload p;
  ASSERT_FALSE(p.WriteAll(
      "Content-Type: text/plain; charset=koi8-r; name*=utf-8''%D0%BE%D1%82%0D%0Ax.txt\r\n"
      "\r\n\xf0\xd2\xc9\xd7\xc5\xd4\r\n"));
  auto dec = p.GetDecodedText();
  ASSERT_TRUE(dec);
  EXPECT_THAT(dec->Texts, ElementsAre("Привет\r\n"));
  ASSERT_FALSE(p.SetEncodedText({"Пока\r\n"}, p.GetHeader()));
  EXPECT_EQ(p.GetHeader().Get("Content-Type"),
            "text/plain; charset=UTF-8; name*=utf-8''%D0%BE%D1%82%0D%0Ax.txt;");
  // The parsed parameter holds a real line break while the field above holds %0D%0A, so the value
  // was decoded and encoded again without loss.
  EXPECT_EQ(p.GetHeader().ContentType().params["name"], "от\r\nx.txt");
  EXPECT_EQ(p.GetBody(), "Пока\r\n");
}

TEST(Payload, NestedMultipartsAreNotEntered) {
  Payload p;
  ASSERT_FALSE(
      p.WriteAll("Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
                 "Content-Type: multipart/alternative; boundary=i\r\n\r\n"
                 "--i\r\nContent-Type: text/plain\r\n\r\ninner\r\n--i--\r\n--o--\r\n"));
  auto dec = p.GetDecodedText();
  ASSERT_TRUE(dec);
  // The single outer part is itself a multipart; its inner text is left out without an error.
  EXPECT_TRUE(dec->Texts.empty());
}

TEST(Payload, FailuresLeaveTheBodyAsItWas) {
  // Parts without a Content-Type count as text, so the third message has two texts and one is too
  // few. The last message has no text to replace but still fails, as its closing delimiter never
  // comes.
  struct {
    const char* msg;
    std::vector<std::string> texts;
    const char* err;
  } cases[] = {
      {"Content-Type: text/plain\r\nContent-Transfer-Encoding: x-uue\r\n\r\nbody",
       {"t"},
       "unhandled encoding \"x-uue\""},
      {"Content-Type: text/plain\r\n\r\nbody", {}, "texts given"},
      {"Content-Type: multipart/mixed; "
       "boundary=b\r\n\r\n--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--\r\n",
       {"only one"},
       "texts given"},
      {"Content-Type: multipart/mixed\r\n\r\n--b\r\n\r\none\r\n--b--\r\n",
       {"x"},
       "boundary is empty"},
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: image/gif\r\n\r\ncut",
       {},
       "unexpected EOF"},
  };
  for (auto& c : cases) {
    Payload p;
    ASSERT_FALSE(p.WriteAll(c.msg));
    // The body alone is compared afterwards; these cases promise nothing about the header passed
    // in.
    std::string before = p.GetBody();
    orvo::Error err = p.SetEncodedText(c.texts, p.GetHeader());
    ASSERT_TRUE(err) << c.msg;
    EXPECT_THAT(err.Text(), HasSubstr(c.err)) << c.msg;
    EXPECT_EQ(p.GetBody(), before) << c.msg;
  }
  // Reading needs the charset; writing always writes UTF-8.
  Payload p;
  // The body is plain ASCII, yet reading fails: an unknown charset name is an error whatever the
  // bytes are.
  ASSERT_FALSE(p.WriteAll("Content-Type: text/plain; charset=x-nope\r\n\r\nbody"));
  auto dec = p.GetDecodedText();
  ASSERT_FALSE(dec);
  EXPECT_THAT(dec.error().Text(), HasSubstr("charset \"x-nope\": invalid encoding name"));
}

TEST(Payload, DestroyDropsEverything) {
  Payload p;
  ASSERT_FALSE(p.WriteAll("A: 1\r\n\r\nbody"));
  p.Destroy();
  EXPECT_EQ(p.GetHeader().Len(), 0u);
  EXPECT_EQ(p.GetBody(), "");
}

// Messages of the MIME corpus, their texts changed and written back: Python's
// email package must find the changed texts in the same places.
TEST(Payload, RewrittenCorpusParsesInPython) {
  namespace fs = std::filesystem;
  fs::path corpus = fs::path(ORVO_SOURCE_DIR) / "internal/common/rawmessage/testdata";
  testsupport::TempDir dir;
  std::string paths, want;
  int changed = 0;
  for (const char* name :
       {"alternative_qp_base64.eml", "barelf_multipart.eml", "koi8r_8bit.eml", "windows1251_qp.eml",
        "gb2312_base64.eml", "iso2022jp_7bit.eml", "nested_mixed.eml", "delimiter_text.eml",
        "swaks_attach.eml", "headers_folded.eml", "long_preamble.eml"}) {
    std::ifstream f(corpus / name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    Payload p;
    ASSERT_FALSE(p.WriteAll(ss.str())) << name;
    auto dec = p.GetDecodedText();
    ASSERT_TRUE(dec) << name << ": " << dec.error().Text();
    std::vector<std::string> texts;
    // Quoted-printable writes every line end as CRLF.
    for (const auto& t : dec->Texts) {
      std::string crlf;
      // A line feed gains a carriage return unless the output already ends with one: "a\nb\r\n"
      // becomes "a\r\nb\r\n". Without this the texts read back would differ from those wanted.
      for (char c : t)
        crlf += c == '\n' && !crlf.ends_with('\r') ? std::string("\r\n") : std::string(1, c);
      // The added line mixes Cyrillic, Latin and Chinese letters, so a part still labelled with
      // its old single-byte charset would not read back the same.
      texts.push_back(crlf + "\r\n-- изменено, ü, 你好 --\r\n");
    }
    changed += static_cast<int>(texts.size());
    ASSERT_FALSE(p.SetEncodedText(texts, p.GetHeader())) << name;
    testsupport::WriteFile(dir.path() / name, p.GetFullPayload());
    paths += (dir.path() / name).string() + "\n";
    want += std::string("FILE ") + name + "\n";
    for (const auto& t : texts) {
      std::string hex;
      // Hex keeps each text on one line of the comparison, whatever line breaks it holds. The
      // bytes must be unsigned, or those above 127 would turn negative where char is signed.
      for (unsigned char c : t) hex += fmt::format("{:02x}", c);
      want += "TEXT " + hex + "\n";
    }
  }
  // Guards against an empty success: if no texts were found, both sides would list just the file
  // names and match.
  EXPECT_GE(changed, 12);
  // The script picks parts by the same rules as GetDecodedText: direct parts only, text types
  // only, and attachments skipped only inside a multipart. Its output must keep the format of
  // want.
  std::string got = testsupport::RunPython(R"(
import sys, email
from email import policy
for path in sys.stdin.read().split():
    with open(path, 'rb') as f:
        msg = email.message_from_bytes(f.read(), policy=policy.compat32)
    print('FILE', path.rsplit('/', 1)[-1])
    parts = msg.get_payload() if msg.is_multipart() else [msg]
    for part in parts:
        if part.is_multipart() or part.get_content_maintype() != 'text':
            continue
        if msg.is_multipart() and 'attachment' in part.get('Content-Disposition', ''):
            continue
        data = part.get_payload(decode=True)
        print('TEXT', data.decode(part.get_content_charset() or 'us-ascii').encode().hex())
)",
                                           paths);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace orvo::types
