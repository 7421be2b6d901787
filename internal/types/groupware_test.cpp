/*
 * Checks how the groupware records pass through the JSON codec and how permissions are described.
 * The record tests write a filled record, check its keys and values, and in two cases read the
 * result back into a fresh record, so both directions must agree. Codec errors convert to true,
 * which is why ASSERT_FALSE means success.
 */
#include "internal/types/groupware.h"

#include <gtest/gtest.h>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/types/imap.h"

namespace orvo::types {
namespace {

namespace jc = common::jsoncodec;

TEST(GroupwareRecords, EmbeddedRecordsStandAtTheTopLevel) {
  SharedCalendar sc;
  sc.Calendar.Id = 7;
  sc.Calendar.Name = "Team";
  sc.Owner = "boss@example.org";
  sc.Permissions = "read";
  auto text = jc::Marshal(sc);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            R"({"Id":7,"Name":"Team","ShowFromNWeeks":0,"ShowToNWeeks":0,"AllowFreebusy":false,)"
            R"("UpdatedAt":"0001-01-01T00:00:00Z","Color":"","NotifyAllWithAccess":false,)"
            R"("Owner":"boss@example.org","Permissions":"read","OwnerStatus":""})");

  // Reading must find the calendar's members among the top-level keys and put them back into the
  // inner record.
  SharedCalendar back;
  ASSERT_FALSE(jc::Unmarshal(*text, back));
  EXPECT_EQ(back.Calendar.Id, 7);
  EXPECT_EQ(back.Calendar.Name, "Team");
  EXPECT_EQ(back.Owner, "boss@example.org");

  BookObjectWithData b;
  b.BookObject.Uid = "u1";
  // The bytes 0x68 0x69 encode to "aGk=", with one padding sign because two bytes do not fill a
  // base64 group of three.
  b.Data = {'h', 'i'};
  auto v = jc::ToValue(b).as_object();
  EXPECT_EQ(v.at("Uid").as_string(), "u1");
  EXPECT_EQ(v.at("Data").as_string(), "aGk=");
  EXPECT_FALSE(v.contains("BookObject"));
}

TEST(GroupwareRecords, EventOptionalsAndScriptContexts) {
  Event e;
  // Identifier 12 is expected before 3 in the output because the keys are ordered as text.
  e.ResourcesScriptsContexts[12]["seats"] = 4;
  e.ResourcesScriptsContexts[3]["room"] = "A";
  auto v = jc::ToValue(e).as_object();
  EXPECT_TRUE(v.at("Start").is_null());
  EXPECT_TRUE(v.at("ApprovalCreatedAt").is_null());
  EXPECT_EQ(boost::json::serialize(v.at("ResourcesScriptsContexts")),
            R"({"12":{"seats":4},"3":{"room":"A"}})");

  Event back;
  ASSERT_FALSE(jc::FromValue(v, back));
  EXPECT_FALSE(back.Start.has_value());
  EXPECT_EQ(back.ResourcesScriptsContexts.at(12).at("seats").as_int64(), 4);
  EXPECT_EQ(back.ResourcesScriptsContexts.at(3).at("room").as_string(), "A");

  // The key "x" is not a decimal number, so the error from FromJson must reach the caller through
  // the enclosing Event.
  auto bad = jc::Unmarshal(R"({"ResourcesScriptsContexts":{"x":{}}})", back);
  EXPECT_TRUE(bad);

  Resource r;
  auto rv = jc::ToValue(r).as_object();
  EXPECT_TRUE(rv.at("OfficeId").is_null());
  EXPECT_TRUE(rv.at("Script").is_null());
}

TEST(GroupwareRecords, PermissionDescriptions) {
  EXPECT_EQ(GetCalsPermissionDesc("all"), "Полный");
  EXPECT_EQ(GetBooksPermissionDesc("read"), "Только чтение");
  // Unknown values and other spellings of the known ones must give an empty text, not a fallback.
  for (auto p : {"", "write", "ALL", "Read"}) {
    EXPECT_EQ(GetCalsPermissionDesc(p), "") << p;
    EXPECT_EQ(GetBooksPermissionDesc(p), "") << p;
  }
}

}  // namespace
}  // namespace orvo::types
