#include "internal/plugins/mailstorage/pgsql2/set/view.h"

#include <gtest/gtest.h>

namespace orvo::plugins::mailstorage::pgsql2::set {
namespace {

// UIDs 1..10 without 4 and 8: ten messages of which two left long ago.
View Sample() { return View({{1, 3}, {5, 3}, {9, 2}}); }

TEST(View, NumbersAndUIDs) {
  View v = Sample();
  EXPECT_EQ(v.Size(), 8u);
  EXPECT_EQ(v.MaxUid(), 10u);
  const std::uint64_t uids[] = {1, 2, 3, 5, 6, 7, 9, 10};
  for (std::uint64_t seq = 1; seq <= 8; ++seq) {
    EXPECT_EQ(v.Uid(seq), uids[seq - 1]) << seq;
    EXPECT_EQ(v.Seq(uids[seq - 1]), seq) << seq;
  }
  EXPECT_EQ(v.Uid(0), 0u);
  EXPECT_EQ(v.Uid(9), 0u);
  EXPECT_EQ(v.Seq(4), 0u);
  EXPECT_EQ(v.Seq(11), 0u);
  EXPECT_EQ(View().MaxUid(), 0u);
  EXPECT_EQ(View().Uid(1), 0u);
  // The count at or below a UID, also between runs and past either end.
  const std::pair<std::uint64_t, std::uint64_t> ranks[] = {
      {0, 0}, {1, 1}, {3, 3}, {4, 3}, {5, 4}, {8, 6}, {9, 7}, {10, 8}, {500, 8}};
  for (auto [uid, rank] : ranks) EXPECT_EQ(v.Rank(uid), rank) << uid;
  EXPECT_EQ(View().Rank(7), 0u);
}

TEST(View, SequenceSetsBecomeUIDSets) {
  struct Case {
    const char* seqSet;
    const char* uidSet;
  };
  const Case cases[] = {
      {"1", "1"},
      {"4", "5"},
      {"*", "10"},
      {"1:*", "1:10"},
      {"*:6", "7:10"},
      {"3:5,7", "3:6,9"},
      // Numbers beyond the view name nothing; a range is cut at its end.
      {"9", ""},
      {"0", ""},
      {"6:20", "7:10"},
      {"9:20", ""},
      // Pieces that do not read are left out.
      {"x,2", "2"},
      {"1:2:3,8", "10"},
      {"", ""},
  };
  View v = Sample();
  for (const auto& c : cases) EXPECT_EQ(v.UidSet(c.seqSet), c.uidSet) << c.seqSet;
  EXPECT_EQ(View().UidSet("1:*"), "");
  EXPECT_EQ(View().UidSet("*"), "");
}

TEST(View, RemovalNumbersEachLineAfterTheOnesBefore) {
  View v = Sample();
  // UIDs 3 and 7 are numbers 3 and 6: the second line says 5, the number
  // UID 7 has once the first has gone. UIDs not held are ignored.
  EXPECT_EQ(v.Remove({7, 4, 3, 7, 99}), (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(v.Size(), 6u);
  const std::uint64_t left[] = {1, 2, 5, 6, 9, 10};
  for (std::uint64_t seq = 1; seq <= 6; ++seq) EXPECT_EQ(v.Uid(seq), left[seq - 1]) << seq;
  // The first and the last of a run, and a whole run.
  EXPECT_EQ(v.Remove({1, 10, 5, 6}), (std::vector<std::uint64_t>{1, 2, 2, 3}));
  EXPECT_EQ(v.Size(), 2u);
  EXPECT_EQ(v.Uid(1), 2u);
  EXPECT_EQ(v.Uid(2), 9u);
  EXPECT_EQ(v.Remove({2, 9}), (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(v.Size(), 0u);
  EXPECT_EQ(v.UidSet("1:*"), "");
}

TEST(View, NewMessagesFollowTheLast) {
  View v = Sample();
  v.Append({11, 12, 20, 5, 15});  // 5 and 15 are not above the last
  EXPECT_EQ(v.Size(), 11u);
  EXPECT_EQ(v.Uid(10), 12u);
  EXPECT_EQ(v.Uid(11), 20u);
  EXPECT_EQ(v.UidSet("10:*"), "12:20");
  View e;
  e.Append({4, 5});
  EXPECT_EQ(e.Size(), 2u);
  EXPECT_EQ(e.Seq(5), 2u);
}

TEST(View, AHundredThousandMessagesInOneRunCostNextToNothing) {
  View v({{1, 100000}});
  EXPECT_EQ(v.Size(), 100000u);
  EXPECT_EQ(v.Uid(54321), 54321u);
  EXPECT_LT(v.Bytes(), 1024u);
  // Every other message gone: one run each.
  std::vector<std::uint64_t> odd;
  for (std::uint64_t u = 1; u <= 100000; u += 2) odd.push_back(u);
  auto lines = v.Remove(odd);
  ASSERT_EQ(lines.size(), 50000u);
  EXPECT_EQ(lines.front(), 1u);
  EXPECT_EQ(lines.back(), 50000u);
  EXPECT_EQ(v.Size(), 50000u);
  EXPECT_EQ(v.Uid(50000), 100000u);
}

TEST(View, OwnChangesAreForgottenOnceLookedAt) {
  View v = Sample();
  v.NoteOwn(5, {"\\Seen", "\\Flagged"});
  EXPECT_FALSE(v.Own(6, {"\\Seen"}));
  EXPECT_TRUE(v.Own(5, {"\\Flagged", "\\Seen"}));
  EXPECT_FALSE(v.Own(5, {"\\Flagged", "\\Seen"}));
  // Flags other than the session's own change are told.
  v.NoteOwn(5, {"\\Seen"});
  EXPECT_FALSE(v.Own(5, {"\\Seen", "$Work"}));
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::set
