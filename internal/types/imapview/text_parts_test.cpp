/*
 * Runs the text part collection over raw message strings. A small adapter wraps each parsed entity
 * as a message, its header as a header view and its part reader as a reader of further messages,
 * so the collector walks real MIME parsing without a message store. Operations the collector does
 * not call return null, an empty value or a "not kept" error.
 */
#include "internal/types/imapview/text_parts.h"

#include <gtest/gtest.h>

#include "internal/common/rawmessage/charset.h"
#include "internal/common/rawmessage/entity.h"

namespace orvo::types::imapview {
namespace {

// The readable parts of messages read by the system's own MIME reader; the
// adapter gives its entities the message interface the message store has.
namespace rm = common::rawmessage;
using common::Context;

class Fields : public ImapMessageHeaderFields {
 public:
  // The pointer is copied into h_, not moved, because the next initializer still reads h.
  Fields(std::shared_ptr<rm::Header> h, std::string key) : h_(h), it_(h->FieldsByKey(key)) {}
  std::string Key() override { return it_.Key(); }
  bool Next() override { return it_.Next(); }
  orvo::Result<std::string> Raw() override { return it_.Raw(); }
  orvo::Result<std::string> Text() override { return it_.Text().first; }
  std::string Value() override { return it_.Value(); }

 private:
  // Shared so that the header outlives the iterator over its fields, even when the Header view was
  // a temporary.
  std::shared_ptr<rm::Header> h_;
  rm::HeaderFields it_;
};

class Header : public ImapMessageHeader {
 public:
  // The header is moved to shared storage once; every cursor made from this view then holds the
  // same object.
  explicit Header(rm::Header h) : h_(std::make_shared<rm::Header>(std::move(h))) {}
  std::pair<MediaType, orvo::Error> ContentType() override {
    auto mt = h_->ContentType();
    return {{mt.type, {mt.params.begin(), mt.params.end()}}, mt.err};
  }
  std::shared_ptr<ImapMessageHeaderFields> FieldsByKey(const std::string& key) override {
    return std::make_shared<Fields>(h_, key);
  }
  std::string Get(const std::string& key) override { return h_->Get(key); }
  std::shared_ptr<ImapMessageHeaderFields> GetFields() override { return nullptr; }
  orvo::Result<std::string> Text(const std::string& key) override { return h_->Text(key); }

 private:
  std::shared_ptr<rm::Header> h_;
};

class Message : public ImapMessage {
 public:
  explicit Message(rm::RawEntity e) : e_(std::move(e)) {}
  orvo::Error Close() override { return {}; }
  std::string GetAsBytes() override { return {}; }
  orvo::Result<std::string> GetBody() override { return Fail(NewError("not kept")); }
  orvo::Result<std::string> GetDecoded() override { return Fail(NewError("not kept")); }
  orvo::Result<std::string> GetDecodedText() override {
    auto mt = e_.Header.ContentType();
    // A text without a charset parameter is read as US-ASCII, the MIME default.
    std::string cs = mt.params.count("charset") ? mt.params.at("charset") : "us-ascii";
    auto tr = rm::TextBodyReader(e_.Header.Get("Content-Transfer-Encoding"), cs, e_.Body);
    // An unknown charset such as the "nonesuch" of the test surfaces here as an error, which makes
    // the collector skip that part.
    if (tr.err) return Fail(tr.err);
    std::string out;
    if (auto err = rm::ReadAll(*tr.r, out)) return Fail(err);
    return out;
  }
  std::shared_ptr<ImapMessageHeader> GetHeader() override {
    return std::make_shared<Header>(e_.Header);
  }
  std::shared_ptr<ImapMsgInfo> GetInfo() override { return nullptr; }
  std::shared_ptr<ImapMessage> GetPartBySectionNum(const std::vector<int>&) override {
    return nullptr;
  }
  bool IsMultipart() override { return e_.MultipartReader() != nullptr; }
  std::shared_ptr<ImapMessageMultipartReader> MultipartReader() override;
  orvo::Result<std::int64_t> SeekBody(std::int64_t, int) override {
    return Fail(NewError("not kept"));
  }
  void SetInfo(std::shared_ptr<ImapMsgInfo>) override {}

 private:
  rm::RawEntity e_;
};

class Parts : public ImapMessageMultipartReader {
 public:
  explicit Parts(std::shared_ptr<rm::MultipartReader> r) : r_(std::move(r)) {}
  orvo::Result<std::shared_ptr<ImapMessage>> NextPart() override {
    auto p = r_->NextPart();
    // The end of the parts is passed on as an error too; the collector stops on either.
    if (!p) return Fail(p.error());
    return std::make_shared<Message>(std::move(*p));
  }

 private:
  std::shared_ptr<rm::MultipartReader> r_;
};

// Defined after Parts because it constructs one, while Parts itself constructs Message objects.
std::shared_ptr<ImapMessageMultipartReader> Message::MultipartReader() {
  auto r = e_.MultipartReader();
  // Null is how the collector learns that the message has no parts and must be taken whole.
  if (!r) return nullptr;
  return std::make_shared<Parts>(r);
}

std::vector<std::string> TextParts(std::string raw) {
  auto e = rm::Read(std::make_shared<rm::StringReader>(std::move(raw)));
  EXPECT_TRUE(e) << e.error().Text();
  // EXPECT_TRUE does not stop the test, so a failed parse must leave before the entity is
  // dereferenced.
  if (!e) return {};
  Message m(std::move(*e));
  return MsgDecodedTextParts(Context::Background(), m);
}

TEST(MsgDecodedTextParts, ReadableTextPartsOnly) {
  using namespace std::string_literals;
  // The s suffix makes a std::string of the full literal; as a plain C string it would end at the
  // NUL byte inside the last part.
  auto parts = TextParts(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=koi8-r\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n1MXT1A==\r\n"
      "--b\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Content-Disposition: Attachment\r\n\r\n<b>capital A</b>\r\n"
      "--b\r\nContent-Type: text/plain\r\n"
      "Content-Disposition: inline; filename=\"my attachment.txt\"\r\n\r\nskipped\r\n"
      "--b\r\nContent-Type: image/png\r\n\r\nPNG\r\n"
      "--b\r\nContent-Type: text/plain; charset=nonesuch\r\n\r\nundecodable\r\n"
      "--b\r\nContent-Type: multipart/alternative; boundary=c\r\n\r\n"
      "--c\r\nContent-Type: text/plain\r\n\r\nnested\r\n--c--\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nlast\x00 part\xff\r\n"
      "--b--\r\n"s);
  // The base64 bytes D4 C5 D3 D4 are "тест" in KOI8-R. "Attachment" with a capital passes the
  // filter, while the inline part is dropped for its file name. The image and the nested multipart
  // are not text/ types, and "nonesuch" cannot be decoded. In the last part the NUL disappears and
  // the stray FF byte becomes U+FFFD.
  EXPECT_EQ(parts, (std::vector<std::string>{"тест", "<b>capital A</b>", "last part\uFFFD"}));
}

TEST(MsgDecodedTextParts, SinglePartIsTakenWhole) {
  // The text/ filter applies to parts only, so even an image body is returned here.
  EXPECT_EQ(TextParts("Content-Type: image/png\r\n\r\nPNG data"),
            std::vector<std::string>{"PNG data"});
  // The final line break stays: only in a multipart does the one before a boundary belong to the
  // delimiter.
  EXPECT_EQ(TextParts("Subject: plain\r\n\r\nhello\r\n"), std::vector<std::string>{"hello\r\n"});
}

}  // namespace
}  // namespace orvo::types::imapview
