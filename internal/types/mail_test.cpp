/*
 * Pins the stored form of the mail records: exact JSON strings, so key names, key order and null
 * handling all count, and the column names of queue rows. Reading the text back shows that nothing
 * is lost on the way.
 */
#include "internal/types/mail.h"

#include <gtest/gtest.h>

#include "internal/common/jsoncodec/jsoncodec.h"

namespace jc = orvo::common::jsoncodec;
using namespace orvo::types;

namespace {

TEST(MailRecords, MessageMetaKeys) {
  MessageMeta m;
  // A false IsReply is omitted altogether, while the other empty fields are still written and the
  // unset optional becomes null.
  EXPECT_EQ(jc::Marshal(m).value(),
            R"({"SmartHost":"","ModeratedMsgSender":"","IsCalendarSender":false,)"
            R"("OriginalRecipients":null})");
  m.IsReply = true;
  m.OriginalRecipients = std::vector<std::string>{"a@b.c"};
  std::string text = jc::Marshal(m).value();
  EXPECT_EQ(text,
            R"({"is_reply":true,"SmartHost":"","ModeratedMsgSender":"","IsCalendarSender":false,)"
            R"("OriginalRecipients":["a@b.c"]})");
  MessageMeta back;
  // Unmarshal returns an error object, so false means success.
  ASSERT_FALSE(jc::Unmarshal(text, back));
  EXPECT_TRUE(back.IsReply);
  EXPECT_EQ(back.OriginalRecipients, m.OriginalRecipients);
}

TEST(MailRecords, RuleWithoutConditionKeepsNull) {
  RuleStruct r;
  r.Name = "r1";
  r.Action = std::make_shared<RuleActionStruct>();
  r.Action->Actions = {{"move", "Junk"}};
  std::string text = jc::Marshal(r).value();
  EXPECT_EQ(
      text,
      R"({"Name":"r1","Disabled":false,"Condition":null,"Action":{"Actions":[["move","Junk"]]}})");
  RuleStruct back;
  // Filled beforehand to prove that a null in the JSON clears the pointer instead of leaving the
  // old value.
  back.Condition = std::make_shared<RuleConditionStruct>();
  ASSERT_FALSE(jc::Unmarshal(text, back));
  EXPECT_EQ(back.Condition, nullptr);
  ASSERT_NE(back.Action, nullptr);
  EXPECT_EQ(back.Action->Actions, r.Action->Actions);
}

TEST(MailRecords, QueueItemColumns) {
  // Checked at compile time: a wrong column name breaks the build, not just the test run.
  static_assert(jc::DbKey<QueueItem>("LastTryTimestamp") == "last_try_time");
  static_assert(jc::DbKey<QueueItem>("QId") == "id");
  QueueItem q;
  q.QId = "x";
  // JSON keys stay the field names; a row without metadata has null there.
  EXPECT_EQ(jc::Marshal(q).value(),
            R"({"QId":"x","RetryCount":0,"LastTryTimestamp":0,"MessageId":"","Helo":"","Ip":"",)"
            R"("Tls":false,"RecvTimestamp":0,"SenderEmail":"","RcptEmail":"","Meta":null})");
}

TEST(MailRecords, NewDeliveryState) {
  auto s = NewDeliveryState();
  EXPECT_EQ(s.DestDir, "INBOX");
  EXPECT_TRUE(s.CopyToDir.empty());
  EXPECT_TRUE(s.AddFlags.empty());
  EXPECT_TRUE(s.Store);
  EXPECT_FALSE(s.Redirected);
  EXPECT_FALSE(s.StopProcess);
}

}  // namespace
