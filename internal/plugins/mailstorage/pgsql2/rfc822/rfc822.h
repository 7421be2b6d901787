// A raw RFC 822 message kept in the message store, read through the message
// interface every consumer of stored mail uses. The header block is parsed
// at once; the body stays an undecoded stream that each body operation reads
// forward, so one object serves one pass.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/common/rawmessage/entity.h"
#include "internal/types/imap.h"
#include "internal/types/mail.h"

namespace orvo::plugins::mailstorage::pgsql2::rfc822 {

// Bytes read from a body together with the error that stopped the reading:
// a truncated part still has the bytes before the break.
struct BodyBytes {
  std::string bytes;
  orvo::Error err;
};

class RawRfc822message : public types::ImapMessage {
 public:
  // rw is the file the entity was read from; parts have none.
  RawRfc822message(std::shared_ptr<types::ImapMsgInfo> info,
                   std::shared_ptr<common::rawmessage::RawEntity> msg,
                   std::shared_ptr<types::MessageReaderWriter> rw)
      : info(std::move(info)), Msg(std::move(msg)), Rw(std::move(rw)) {}

  orvo::Error Close() override;
  std::string GetAsBytes() override;
  orvo::Result<std::string> GetBody() override;
  orvo::Result<std::string> GetDecoded() override;
  orvo::Result<std::string> GetDecodedText() override;
  std::shared_ptr<types::ImapMessageHeader> GetHeader() override;
  std::shared_ptr<types::ImapMsgInfo> GetInfo() override { return info; }
  std::shared_ptr<types::ImapMessage> GetPartBySectionNum(const std::vector<int>& section) override;
  bool IsMultipart() override;
  std::shared_ptr<types::ImapMessageMultipartReader> MultipartReader() override;
  orvo::Result<std::int64_t> SeekBody(std::int64_t offset, int whence) override;
  void SetInfo(std::shared_ptr<types::ImapMsgInfo> i) override { info = std::move(i); }

  // The rest of the undecoded body with the error that ended it, if any.
  BodyBytes ReadBody();

  std::shared_ptr<types::ImapMsgInfo> info;
  std::shared_ptr<common::rawmessage::RawEntity> Msg;
  std::shared_ptr<types::MessageReaderWriter> Rw;
};

// The rest of a message's undecoded body and the error that ended it: the
// bytes before a read error are kept for messages of this package, while
// other implementations give what their GetBody gives.
BodyBytes ReadBody(types::ImapMessage& msg);

}  // namespace orvo::plugins::mailstorage::pgsql2::rfc822
