/*
 * Header views and field cursors share ownership of the raw entity, so a cursor stays valid after
 * the view that made it is gone. Body decoding and section lookup work on the entity directly and
 * report failure in different ways: decoding returns an error with its cause, section lookup just
 * a null pointer.
 */
#include "internal/types/imapview/imapview.h"

#include <algorithm>

#include "internal/common/rawmessage/encoding.h"
#include "internal/common/trace/trace.h"

namespace orvo::types::imapview {

namespace rm = common::rawmessage;
namespace trace = common::trace;

orvo::Result<std::string> HeaderFields::Text() {
  auto [text, err] = fieldsIter.Text();
  if (err) return orvo::Fail(err);
  return text;
}

std::pair<ImapMessageHeader::MediaType, orvo::Error> Header::ContentType() {
  rm::MediaType mt = header->Header.ContentType();
  return {MediaType{std::move(mt.type), std::move(mt.params)}, mt.err};
}

std::shared_ptr<ImapMessageHeaderFields> Header::FieldsByKey(const std::string& key) {
  return std::make_shared<HeaderFields>(header, header->Header.FieldsByKey(key));
}

std::shared_ptr<ImapMessageHeaderFields> Header::GetFields() {
  return std::make_shared<HeaderFields>(header, header->Header.Fields());
}

bool IsMultipart(const rm::RawEntity& e) { return e.mediaType.starts_with("multipart/"); }

std::string LastTransferEncoding(const rm::Header& h) {
  auto values = h.Values("Content-Transfer-Encoding");
  return values.empty() ? std::string() : values.back();
}

orvo::Result<std::string> Decoded(const rm::RawEntity& e) {
  if (!e.Header.Has("Content-Transfer-Encoding"))
    return orvo::Fail(trace::Error("no encoded data"));
  // The reader is built before any byte is read, so an encoding it rejects is reported apart from
  // a failure while reading the data.
  auto r = rm::TransferEncodingReader(LastTransferEncoding(e.Header), e.Body);
  if (!r)
    return orvo::Fail(trace::Errorf("read body transfer encoding failed: {}", orvo::W(r.error())));
  std::string out;
  if (orvo::Error err = rm::ReadAll(**r, out)) return trace::Failure(err);
  return out;
}

EntityPtr PartBySection(EntityPtr cur, const std::vector<int>& section) {
  for (int n : section) {
    if (!IsMultipart(*cur)) return nullptr;
    auto reader = cur->MultipartReader();
    // Parts come in order only, so earlier ones are read and dropped. For section {2, 1} the outer
    // loop takes the second part, then the first part inside it.
    for (int k = 1;; k++) {
      auto part = reader->NextPart();
      // The end of the parts and a read error both end here.
      if (!part) return nullptr;
      if (k >= std::max(n, 1)) {
        cur = std::make_shared<rm::RawEntity>(std::move(*part));
        break;
      }
    }
  }
  return cur;
}

}  // namespace orvo::types::imapview
