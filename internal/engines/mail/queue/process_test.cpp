// The header a recipient receives, as bytes.
#include <gtest/gtest.h>

#include "internal/engines/mail/queue/queue.h"

namespace orvo::engines::mail::queue {
namespace {

// Given in lower case and without brackets: PrepareHeader uses it unchanged as the key, while the
// added Message-ID field wraps it in angle brackets.
constexpr const char* kMid = "0123456789abcdef0123456789abcdef@mx.example.org";

// Header and Rest are compared byte for byte, so field order, folding and line ends count. Header
// stops before its last CRLF and Rest starts with the CRLF pair, so joining the two gives a whole
// message again.
TEST(PrepareHeader, FieldsRemovedMessageIdAddedRestKept) {
  struct Case {
    std::string name, message, header, rest, key;
  } cases[] = {
      {"no Message-ID: the queue identifier, as the last field",
       "Received: from x\r\n\tby y\r\nSubject: s\r\n\r\nbody\r\n",
       "Received: from x\r\n\tby y\r\nSubject: s\r\nMessage-ID: <" + std::string(kMid) + ">",
       "\r\n\r\nbody\r\n", kMid},
      {"the first Message-ID is the key, lower-cased without brackets",
       "message-id:  <{AbC@Example.ORG}>\r\nMessage-ID: <second@x>\r\n\r\nb",
       "message-id:  <{AbC@Example.ORG}>\r\nMessage-ID: <second@x>", "\r\n\r\nb",
       "abc@example.org"},
      {"delivery fields of any case go with their continuation lines",
       "RETURN-PATH: <a@b>\r\nX: 1\r\ndelivered-to: a@b\r\n\tc@d\r\n e@f\r\nENVELOPE-TO: g\r\n"
       "Delivery-Date: today\r\n\tand more\r\nMessage-ID: <k@x>\r\nReturn-Paths: kept\r\n\r\nb",
       "X: 1\r\nMessage-ID: <k@x>\r\nReturn-Paths: kept", "\r\n\r\nb", "k@x"},
      {"a message without an empty line is all header", "Received: from x\r\nSubject: s\r\n",
       "Received: from x\r\nSubject: s\r\nMessage-ID: <" + std::string(kMid) + ">", "\r\n\r\n",
       kMid},
      {"the body is never looked into", "A: 1\r\n\r\nMessage-ID: <in@body>\r\nReturn-Path: <x>\r\n",
       "A: 1\r\nMessage-ID: <" + std::string(kMid) + ">",
       "\r\n\r\nMessage-ID: <in@body>\r\nReturn-Path: <x>\r\n", kMid},
  };
  for (const auto& c : cases) {
    // The expectations below don't stop the loop, so a failure needs the case name to be told
    // apart.
    SCOPED_TRACE(c.name);
    // Without a third argument the premoderation mark is empty.
    auto p = PrepareHeader(c.message, kMid);
    EXPECT_EQ(p.Header, c.header);
    EXPECT_EQ(p.Rest, c.rest);
    EXPECT_EQ(p.Key, c.key);
  }
}

TEST(LocalBody, FreshFieldsOnTop) {
  auto p = PrepareHeader("Received: from x\r\nSubject: s\r\n\r\nbody\r\n", kMid);
  // An empty sender must still give "<>", the null return path; the date is passed as text, which
  // keeps the expected bytes independent of the clock.
  EXPECT_EQ(LocalBody(p, "", "u@example.org", "Tue, 03 Dec 2024 10:15:00 +0300"),
            "Return-Path: <>\r\nEnvelope-to: u@example.org\r\n"
            "Delivery-date: Tue, 03 Dec 2024 10:15:00 +0300\r\nReceived: from x\r\nSubject: s\r\n"
            "Message-ID: <" +
                std::string(kMid) + ">\r\n\r\nbody\r\n");
}

}  // namespace
}  // namespace orvo::engines::mail::queue
