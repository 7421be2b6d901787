// Messages for the tests, parsed the way the append parses them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.h"

namespace orvo::plugins::mailstorage::pgsql2::imap_tools::testing {

// The bytes are taken by value, so the caller's string stays as it is. The error text is read only
// when the check fails, as only then is there an error.
inline std::shared_ptr<types::ImapMessage> Message(std::string bytes) {
  auto m = GetRawImapMessage(common::Context::Background(),
                             common::helpers::NewBytesReaderWriter(std::move(bytes)));
  EXPECT_TRUE(m.has_value()) << m.error().Text();
  return *m;
}

// Parses its own message because rendering reads the whole body; Body and BodyExt can thus be
// called on the same text in any order.
inline std::string Body(const std::string& msg) {
  return ToolBodyStruct(common::Context::Background(), *Message(msg), false);
}
inline std::string BodyExt(const std::string& msg) {
  return ToolBodyStruct(common::Context::Background(), *Message(msg), true);
}
inline std::string Envelope(const std::string& msg) {
  return EnvelopeFields(common::Context::Background(), *Message(msg)->GetHeader());
}

}  // namespace orvo::plugins::mailstorage::pgsql2::imap_tools::testing
