// A message held in memory as its parsed header and its body bytes: filled
// line by line by the SMTP receiver, or at once for messages the system
// writes itself; read and changed by the milter step and the rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/rawmessage/header.h"
#include "internal/common/trace/error.h"

namespace orvo::types {

class Payload {
 public:
  Payload();

  // One line with its line end. The header ends at the first line that is
  // empty (CRLF, or a bare LF); every later line goes to the body.
  orvo::Error WriteLine(std::string_view line);
  // A whole message, cut after each line feed; a message that ends inside
  // its header (no empty line, no body) has that header parsed at the end.
  orvo::Error WriteAll(std::string_view msg);

  // The payload's own header: changes made through it change the payload.
  common::rawmessage::Header& GetHeader() { return headers; }
  const std::string& GetBody() const { return body; }
  void SetBody(std::string b) { body = std::move(b); }

  // The UTF-8 texts of the text parts and their media types, in order.
  struct DecodedText {
    std::vector<std::string> Texts;
    std::vector<std::string> MediaTypes;
  };
  orvo::Result<DecodedText> GetDecodedText() const;
  // The same with the body described by header (a copy of the payload's
  // own header that an earlier SetEncodedText adjusted).
  orvo::Result<DecodedText> GetDecodedText(const common::rawmessage::Header& header) const;
  // Replaces the text parts of the body by texts (those of GetDecodedText,
  // changed, in the same order) under the given header.
  orvo::Error SetEncodedText(const std::vector<std::string>& texts,
                             common::rawmessage::Header& header);

  // Every field top to bottom (a received one as its received lines, an
  // added one as "Key: value"), the empty line, then the body unchanged.
  std::string GetFullPayload() const;
  void Destroy();

 private:
  std::string buf;
  common::rawmessage::Header headers;
  std::string body;
  bool headersReaded = false;
};

}  // namespace orvo::types
