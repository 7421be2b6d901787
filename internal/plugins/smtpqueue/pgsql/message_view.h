// The queued message view: the message interface of the rules over the bytes
// of a queued or received message. The header is parsed at once; the body
// stays in the stream and each body operation reads it forward, so one view
// serves one pass over the body.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/common/rawmessage/entity.h"
#include "internal/types/imap.h"
#include "internal/types/mail.h"

namespace orvo::plugins::smtpqueue::pgsql {

class rfc822message : public types::ImapMessage {
 public:
  // rw is the stream the entity was read from; parts from the part reader
  // have none.
  rfc822message(std::shared_ptr<common::rawmessage::RawEntity> m,
                std::shared_ptr<types::MessageReaderWriter> s)
      : msg(std::move(m)), rw(std::move(s)) {}

  // The stream belongs to the caller.
  orvo::Error Close() override { return {}; }
  std::string GetAsBytes() override;
  orvo::Result<std::string> GetBody() override;
  orvo::Result<std::string> GetDecoded() override;
  orvo::Result<std::string> GetDecodedText() override;
  std::shared_ptr<types::ImapMessageHeader> GetHeader() override;
  // The queue keeps no message information record.
  std::shared_ptr<types::ImapMsgInfo> GetInfo() override { return nullptr; }
  std::shared_ptr<types::ImapMessage> GetPartBySectionNum(const std::vector<int>& section) override;
  bool IsMultipart() override;
  std::shared_ptr<types::ImapMessageMultipartReader> MultipartReader() override;
  orvo::Result<std::int64_t> SeekBody(std::int64_t offset, int whence) override;
  void SetInfo(std::shared_ptr<types::ImapMsgInfo>) override {}

 private:
  std::shared_ptr<common::rawmessage::RawEntity> msg;
  std::shared_ptr<types::MessageReaderWriter> rw;
};

// The view of the message in rw (parsed from its current position); a parse
// error is returned.
orvo::Result<std::shared_ptr<types::ImapMessage>> NewMessageView(
    std::shared_ptr<types::MessageReaderWriter> rw);

}  // namespace orvo::plugins::smtpqueue::pgsql
