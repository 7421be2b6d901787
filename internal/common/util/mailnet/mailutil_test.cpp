/*
 * Checks that letter case is ignored when matching the placeholder sender, while a leading space
 * or another address is no match.
 */
#include "internal/common/util/mailnet/mailutil.h"

#include <gtest/gtest.h>

namespace orvo::common::util::mailnet {
namespace {

TEST(MailUtil, NotExistSender) {
  EXPECT_TRUE(IsNotExistSender(NotExistSender));
  EXPECT_TRUE(IsNotExistSender("Not-Exist-Sender@ORVO.invalid"));
  EXPECT_FALSE(IsNotExistSender(" not-exist-sender@orvo.invalid"));
  EXPECT_FALSE(IsNotExistSender("user@example.org"));
}

}  // namespace
}  // namespace orvo::common::util::mailnet
