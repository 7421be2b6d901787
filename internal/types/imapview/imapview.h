// What the message views over raw MIME entities share, the stored messages'
// and the queued ones': the header view, its field cursor, and the body
// operations that read an entity the same way in both.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/common/rawmessage/entity.h"
#include "internal/types/imap.h"

namespace orvo::types::imapview {

using EntityPtr = std::shared_ptr<common::rawmessage::RawEntity>;

// A cursor over header fields; it keeps the entity alive, whose header the
// field iterator points into.
class HeaderFields : public ImapMessageHeaderFields {
 public:
  HeaderFields(EntityPtr owner, common::rawmessage::HeaderFields it)
      : owner_(std::move(owner)), fieldsIter(std::move(it)) {}

  std::string Key() override { return fieldsIter.Key(); }
  bool Next() override { return fieldsIter.Next(); }
  orvo::Result<std::string> Raw() override { return fieldsIter.Raw(); }
  // The value with encoded words decoded.
  orvo::Result<std::string> Text() override;
  std::string Value() override { return fieldsIter.Value(); }

 private:
  EntityPtr owner_;
  common::rawmessage::HeaderFields fieldsIter;
};

// The entity's header; the fields are shared, never copied.
class Header : public ImapMessageHeader {
 public:
  explicit Header(EntityPtr e) : header(std::move(e)) {}

  std::pair<MediaType, orvo::Error> ContentType() override;
  std::shared_ptr<ImapMessageHeaderFields> FieldsByKey(const std::string& key) override;
  std::string Get(const std::string& key) override { return header->Header.Get(key); }
  std::shared_ptr<ImapMessageHeaderFields> GetFields() override;
  // The raw value, as Get: encoded words stay as they are.
  orvo::Result<std::string> Text(const std::string& key) override {
    return header->Header.Get(key);
  }

 private:
  EntityPtr header;
};

bool IsMultipart(const common::rawmessage::RawEntity& e);

// The value of the last Content-Transfer-Encoding field; one field is the
// normal case, and the last one is what decoders of other mail software use.
std::string LastTransferEncoding(const common::rawmessage::Header& h);

// The rest of the body decoded by its transfer encoding: "no encoded data"
// without a Content-Transfer-Encoding field, "read body transfer encoding
// failed: %s" for an encoding that cannot be read.
orvo::Result<std::string> Decoded(const common::rawmessage::RawEntity& e);

// The part a list of section numbers addresses (a number below 1 counts as
// 1); none when an entity on the way is not multipart or has fewer parts. An
// empty list gives the entity itself.
EntityPtr PartBySection(EntityPtr e, const std::vector<int>& section);

}  // namespace orvo::types::imapview
