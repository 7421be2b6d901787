/*
 * Checks the task payload structs against literal JSON: one payload is marshalled and read back, a
 * table of inputs shows which ones Unmarshal accepts, and fields of the wrong JSON kind show what
 * is tolerated. Unmarshal fills the struct and returns an error that is empty on success, so the
 * tests look at both the error and the fields.
 */
#include "internal/types/task_payloads.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"

namespace orvo::types {
namespace {

namespace trace = common::trace;
namespace jsoncodec = common::jsoncodec;

// Copies the characters alone, with no terminator, so an empty string gives empty data.
TaskData Data(std::string_view s) { return TaskData(s.begin(), s.end()); }

TEST(TaskPayloads, WrittenWithTheFieldNamesAndReadBack) {
  DeleteMessagesTask t{"INBOX.&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-",
                       "u@example.com",
                       true,
                       {1, 18446744073709551615u}};
  auto text = jsoncodec::Marshal(t).value();
  EXPECT_EQ(text,
            R"({"Folder":"INBOX.\u0026BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-","Email":"u@example.com",)"
            R"("MoveToRecovery":true,"MessagesIds":[1,18446744073709551615]})");
  DeleteMessagesTask back;
  ASSERT_FALSE(back.Unmarshal(Data(text)));
  EXPECT_EQ(back.Folder, t.Folder);
  EXPECT_TRUE(back.MoveToRecovery);
  EXPECT_EQ(back.MessagesIds, t.MessagesIds);
}

// A field that is present but empty counts as missing, as the case with an empty NewEmail shows.
TEST(TaskPayloads, AMissingRequiredFieldFailsWithTheRawData) {
  struct Case {
    std::string data;
    std::function<orvo::Error(const TaskData&)> read;
    bool ok;
  } cases[] = {
      {R"({"OldDomain":"a.example"})", [](auto& d) { return RenameDomainTask().Unmarshal(d); },
       false},
      {R"({"OldDomain":"a.example","NewDomain":"b.example"})",
       [](auto& d) { return RenameDomainTask().Unmarshal(d); }, true},
      {R"({"Domain":"d","Email":"e"})", [](auto& d) { return ChangeStorageTask().Unmarshal(d); },
       false},
      {R"({"Domain":"d","Email":"e","NewAccessKey":"k"})",
       [](auto& d) { return ChangeStorageTask().Unmarshal(d); }, true},
      {R"({"Domain":"d","OldEmail":"o","NewEmail":""})",
       [](auto& d) { return RenameMailboxTask().Unmarshal(d); }, false},
      {R"({"domain":"d","email":"e"})", [](auto& d) { return ClearRecoveryTask().Unmarshal(d); },
       true},
      {R"({"Folder":"Trash"})", [](auto& d) { return DeleteFolderTask().Unmarshal(d); }, false},
      // Empty data (a payload that was absent) and text that is no JSON.
      {"", [](auto& d) { return DeleteFolderTask().Unmarshal(d); }, false},
      {"not json", [](auto& d) { return DeleteMessagesTask().Unmarshal(d); }, false},
  };
  for (const auto& c : cases) {
    auto err = c.read(Data(c.data));
    if (c.ok) {
      EXPECT_FALSE(err) << c.data << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.data;
    EXPECT_TRUE(trace::IsTracedError(err));
    // UnTrace takes the trace wrapping off, so the text compares exactly. The input follows the
    // prefix unchanged; for empty data the text ends after the colon and space.
    EXPECT_EQ(trace::UnTrace(err).Text(), "invalid task data: " + c.data);
  }
}

TEST(TaskPayloads, AFieldOfTheWrongKindStaysEmptyAndTheOthersAreRead) {
  DeleteMessagesTask t;
  auto err = t.Unmarshal(
      Data(R"({"MoveToRecovery":"yes","MessagesIds":[1,-2],"Folder":"Trash","Email":"e"})"));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(t.Folder, "Trash");
  EXPECT_EQ(t.Email, "e");
  EXPECT_FALSE(t.MoveToRecovery);
  // One bad element empties the whole list: the -2 does not fit, and the valid 1 before it is not
  // kept.
  EXPECT_TRUE(t.MessagesIds.empty());

  // Here the wrong kind hits a required field: 7 leaves Folder empty, and that is what fails.
  DeleteFolderTask f;
  err = f.Unmarshal(Data(R"({"Folder":7,"Email":"e"})"));
  ASSERT_TRUE(err);
  EXPECT_EQ(trace::UnTrace(err).Text(), R"(invalid task data: {"Folder":7,"Email":"e"})");
}

}  // namespace
}  // namespace orvo::types
