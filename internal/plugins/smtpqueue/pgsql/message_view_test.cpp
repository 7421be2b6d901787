#include "internal/plugins/smtpqueue/pgsql/message_view.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/smtpqueue/pgsql/plugin.h"

namespace orvo::plugins::smtpqueue::pgsql {
namespace {

namespace trace = common::trace;

std::string Corpus(const std::string& name) {
  std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/internal/common/rawmessage/testdata/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// The view through the plugin's operation, as the rules get it.
std::shared_ptr<types::ImapMessage> View(const std::string& bytes) {
  pgsqlQ q;
  auto m = q.GetAsImapMessage(common::Context::Background(),
                              common::helpers::NewBytesReaderWriter(bytes));
  EXPECT_TRUE(m) << m.error().Text();
  return m ? *m : nullptr;
}

std::string Text(const orvo::Error& e) { return trace::UnTrace(e).Text(); }

TEST(QueuedMessageView, TransferEncodings) {
  // No Content-Transfer-Encoding field: nothing to decode, the text is read
  // as us-ascii.
  auto plain = View("Subject: a\r\nContent-Type: text/plain\r\n\r\nhello\r\n");
  auto dec = plain->GetDecoded();
  ASSERT_FALSE(dec);
  EXPECT_EQ(Text(dec.error()), "no encoded data");
  EXPECT_EQ(View("Subject: a\r\n\r\nhello\r\n")->GetDecodedText().value(), "hello\r\n");

  // Two fields: the second one decodes.
  const std::string two =
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n0J/RgNC40LLQtdGC\r\n";
  EXPECT_EQ(View(two)->GetDecoded().value(), "Привет");
  EXPECT_EQ(View(two)->GetDecodedText().value(), "Привет");

  // A corpus message in windows-1251, quoted-printable.
  auto cp = View(Corpus("windows1251_qp.eml"));
  auto text = cp->GetDecodedText();
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_TRUE(text->starts_with("Здравствуйте! Письмо в windows-1251")) << *text;

  // Only text has a text.
  auto pdf = View("Content-Type: application/pdf\r\n\r\n%PDF\r\n");
  auto nt = pdf->GetDecodedText();
  ASSERT_FALSE(nt);
  EXPECT_EQ(Text(nt.error()), "not a text");
  // An unknown encoding is the reader's failure.
  auto bad = View("Content-Transfer-Encoding: x-unknown\r\n\r\nabc\r\n")->GetDecoded();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Text(bad.error()).starts_with("read body transfer encoding failed: "))
      << Text(bad.error());
}

TEST(QueuedMessageView, PartsBySectionPath) {
  // nested_mixed: 1 = multipart/alternative (1.1 text/plain, 1.2 text/html),
  // 2 = application/pdf, 3 = message/rfc822, 4 = text/plain.
  auto nested = Corpus("nested_mixed.eml");
  struct Case {
    std::vector<int> path;
    std::string type;  // empty: no part
  } cases[] = {
      {{}, "multipart/mixed"},
      {{1}, "multipart/alternative"},
      {{1, 1}, "text/plain"},
      {{1, 2}, "text/html"},
      {{0, 2}, "text/html"},  // a number below 1 counts as 1
      {{2}, "application/pdf"},
      {{4}, "text/plain"},
      {{5}, ""},
      {{2, 1}, ""},  // the pdf has no parts
      {{1, 3}, ""},
  };
  for (const auto& c : cases) {
    auto part = View(nested)->GetPartBySectionNum(c.path);
    std::string where = ::testing::PrintToString(c.path);
    if (c.type.empty()) {
      EXPECT_FALSE(part) << where;
      continue;
    }
    ASSERT_TRUE(part) << where;
    EXPECT_EQ(part->GetHeader()->ContentType().first.type, c.type) << where;
  }
  // A mixed message whose second part is an alternative: 2,1 is its first
  // alternative; 3 on two parts is none.
  const std::string mixed =
      "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
      "--m\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
      "--m\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
      "--a\r\nContent-Type: text/plain\r\n\r\nalt one\r\n"
      "--a\r\nContent-Type: text/html\r\n\r\n<p>alt two</p>\r\n--a--\r\n"
      "--m--\r\n";
  auto alt = View(mixed)->GetPartBySectionNum({2, 1});
  ASSERT_TRUE(alt);
  EXPECT_EQ(alt->GetBody().value(), "alt one");
  EXPECT_FALSE(View(mixed)->GetPartBySectionNum({3}));

  // The part reader walks the parts in order, each a view of its own.
  auto top = View(nested);
  EXPECT_TRUE(top->IsMultipart());
  auto reader = top->MultipartReader();
  ASSERT_TRUE(reader);
  std::vector<std::string> types;
  for (;;) {
    auto p = reader->NextPart();
    if (!p) break;
    types.push_back((*p)->GetHeader()->ContentType().first.type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"multipart/alternative", "application/pdf",
                                             "message/rfc822", "text/plain"}));
  EXPECT_FALSE(View("Subject: x\r\n\r\nbody")->MultipartReader());
}

TEST(QueuedMessageView, HeaderViewAndFields) {
  auto m = View(Corpus("alternative_qp_base64.eml"));
  auto h = m->GetHeader();
  const std::string encoded =
      "=?utf-8?b?0KLQtdC80LAg0L/QuNGB0YzQvNCwINGBINC60LjRgNC40LvQu9C40YY=?= =?utf-8?q?=D0=B5=D0=B9?=";
  // The header view gives the raw value, also through Text.
  EXPECT_EQ(h->Get("Subject"), encoded);
  EXPECT_EQ(h->Text("subject").value(), encoded);
  // The field iterator decodes it.
  auto it = h->FieldsByKey("subject");
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "Subject");
  EXPECT_EQ(it->Text().value(), "Тема письма с кириллицей");
  EXPECT_EQ(it->Value(), encoded);
  EXPECT_FALSE(it->Next());
  EXPECT_EQ(h->Get("X-Missing"), "");

  // Every field in header order.
  auto all = View("B: 1\r\nA: 2\r\nB: 3\r\n\r\n")->GetHeader();
  std::vector<std::string> seen;
  for (auto f = all->GetFields(); f->Next();) seen.push_back(f->Key() + "=" + f->Value());
  EXPECT_EQ(seen, (std::vector<std::string>{"B=1", "A=2", "B=3"}));
  std::vector<std::string> bs;
  for (auto f = all->FieldsByKey("b"); f->Next();) bs.push_back(f->Value());
  EXPECT_EQ(bs, (std::vector<std::string>{"1", "3"}));

  // No information record, whatever is set.
  m->SetInfo(std::make_shared<types::ImapMsgInfo>());
  EXPECT_FALSE(m->GetInfo());
  EXPECT_FALSE(m->Close());
}

TEST(QueuedMessageView, BytesBodyAndSeek) {
  const std::string msg =
      "Mime-Version: 1.0\r\nSubject: s\r\nX-A: b\r\n\r\nline one\r\nline two\r\n";
  EXPECT_EQ(View(msg)->GetAsBytes(), msg);
  auto v = View(msg);
  EXPECT_EQ(v->GetBody().value(), "line one\r\nline two\r\n");
  // Seeking moves the underlying stream.
  EXPECT_EQ(v->SeekBody(0, 0).value(), 0);
  EXPECT_EQ(v->SeekBody(0, 2).value(), static_cast<std::int64_t>(msg.size()));
  // A header that does not parse is refused.
  pgsqlQ q;
  auto bad = q.GetAsImapMessage(common::Context::Background(),
                                common::helpers::NewBytesReaderWriter("no colon here\r\n\r\n"));
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace orvo::plugins::smtpqueue::pgsql
