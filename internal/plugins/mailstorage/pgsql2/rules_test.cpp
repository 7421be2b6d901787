/*
 * Exercises the rule lists through the plugin against a database, where a test can also plant bad
 * rows and triggers with plain SQL. Rules builds lists whose names show which list and position a
 * rule came from, and Names reduces a stored list to those names, so one comparison checks both
 * completeness and order. The later tests run savers, editors and a reader at the same time to
 * check that writes of one list neither mix nor get lost.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/services_fixture.h"

namespace orvo::plugins::mailstorage::pgsql2 {
namespace {

namespace jc = common::jsoncodec;
using types::RuleStruct;

// The rules differ on purpose: odd ones are disabled, and the one at index 1 has no action, so a
// list of two or more also covers a null pointer. The folder names put text outside ASCII through
// the JSON.
std::vector<RuleStruct> Rules(const std::string& prefix, int n) {
  std::vector<RuleStruct> out;
  for (int i = 0; i < n; ++i) {
    RuleStruct r;
    r.Name = prefix + std::to_string(i);
    r.Disabled = i % 2 == 1;
    r.Condition = std::make_shared<types::RuleConditionStruct>();
    r.Condition->Op = "and";
    r.Condition->Conditions = {{"from", "contains", "x" + std::to_string(i) + "@a.org"}};
    if (i != 1) {
      r.Action = std::make_shared<types::RuleActionStruct>();
      r.Action->Actions = {{"move", "Папка " + std::to_string(i)}};
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> Names(const std::vector<RuleStruct>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.Name);
  return out;
}

using RulesTest = StorageServices;

TEST_F(RulesTest, ListsComeBackWholeInOrderPerDomainAndDirection) {
  AddDomain("other.org");
  auto three = Rules("r", 3);
  ASSERT_FALSE(plugin->SaveGlobalRules(ctx, "example.org", three));
  ASSERT_FALSE(plugin->SaveGlobalRules(ctx, "other.org", Rules("o", 2)));
  ASSERT_FALSE(plugin->SaveOutgoingGlobalRules(ctx, "example.org", Rules("out", 1)));

  auto back = plugin->GetParsedGlobalRules(ctx, "example.org");
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Rules hold their condition and action by pointer, so they are compared by the JSON they
    // marshal to and not by address.
    EXPECT_EQ(jc::Marshal((*back)[i]).value(), jc::Marshal(three[i]).value());
  }
  EXPECT_EQ((*back)[1].Action, nullptr);

  // Another order is kept; the other domain and the outgoing list stay.
  std::vector<RuleStruct> reordered{three[2], three[0], three[1]};
  // The read sorts by row id, so the new order holds only because a save deletes the old rows and
  // inserts them again in list order.
  ASSERT_FALSE(plugin->SaveGlobalRules(ctx, "example.org", reordered));
  back = plugin->GetParsedGlobalRules(ctx, "example.org");
  ASSERT_TRUE(back);
  EXPECT_EQ(Names(*back), (std::vector<std::string>{"r2", "r0", "r1"}));
  EXPECT_EQ(Names(plugin->GetParsedGlobalRules(ctx, "other.org").value()),
            (std::vector<std::string>{"o0", "o1"}));
  EXPECT_EQ(Names(plugin->GetParsedOutgoingGlobalRules(ctx, "example.org").value()),
            (std::vector<std::string>{"out0"}));

  // An empty list removes the domain's rules of that direction only.
  ASSERT_FALSE(plugin->SaveGlobalRules(ctx, "example.org", {}));
  back = plugin->GetParsedGlobalRules(ctx, "example.org");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
  EXPECT_EQ(plugin->GetParsedOutgoingGlobalRules(ctx, "example.org").value().size(), 1u);
  EXPECT_EQ(plugin->GetParsedGlobalRules(ctx, "other.org").value().size(), 2u);
}

// By the time the second rule is refused, the old rows are deleted and the first new rule is
// inserted; the rollback has to undo both.
TEST_F(RulesTest, ASaveFailingHalfWayKeepsTheOldList) {
  ASSERT_FALSE(plugin->SaveGlobalRules(ctx, "example.org", Rules("old", 3)));
  ASSERT_FALSE(plugin->SaveOutgoingGlobalRules(ctx, "example.org", Rules("oldout", 2)));
  // The database refuses the second rule of the new list.
  Exec(
      "create function refuse_boom() returns trigger language plpgsql as $$ begin if "
      "new.rule like '%boom%' then raise exception 'no boom'; end if; return new; end $$");
  for (std::string table : {"global_rules", "outgoing_global_rules"})
    Exec("create trigger refuse_boom before insert on " + table +
         " for each row execute function refuse_boom()");
  auto next = Rules("new", 3);
  // The name is part of the stored JSON, which is how the trigger's pattern comes to match this
  // rule.
  next[1].Name = "boom";
  auto err = plugin->SaveGlobalRules(ctx, "example.org", next);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no boom"), std::string::npos) << err.Text();
  err = plugin->SaveOutgoingGlobalRules(ctx, "example.org", next);
  EXPECT_TRUE(err);
  EXPECT_EQ(Names(plugin->GetParsedGlobalRules(ctx, "example.org").value()),
            (std::vector<std::string>{"old0", "old1", "old2"}));
  EXPECT_EQ(Names(plugin->GetParsedOutgoingGlobalRules(ctx, "example.org").value()),
            (std::vector<std::string>{"oldout0", "oldout1"}));
}

TEST_F(RulesTest, AnUnreadableRowFailsTheReadAndAWholeSaveReplacesIt) {
  ASSERT_FALSE(plugin->SaveGlobalRules(ctx, "example.org", Rules("r", 2)));
  Exec("insert into global_rules(rule, domain) values ('not json', 'example.org')");
  auto back = plugin->GetParsedGlobalRules(ctx, "example.org");
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().Text().find("cannot be read"), std::string::npos) << back.error().Text();
  // A rule of the wrong shape is no rule either.
  Exec("delete from global_rules where rule = 'not json'");
  // This is valid JSON, but Name has to be a string, so unmarshalling fails just as it does for
  // broken text.
  Exec("insert into global_rules(rule, domain) values ('{\"Name\": 5}', 'example.org')");
  EXPECT_FALSE(plugin->GetParsedGlobalRules(ctx, "example.org"));

  // A save does not read the stored list first, so an unreadable row cannot block it; an edit
  // would fail on that row.
  ASSERT_FALSE(plugin->SaveGlobalRules(ctx, "example.org", Rules("n", 1)));
  EXPECT_EQ(Names(plugin->GetParsedGlobalRules(ctx, "example.org").value()),
            (std::vector<std::string>{"n0"}));
}

TEST_F(RulesTest, ConcurrentSavesLeaveOneListWhole) {
  const auto a = Rules("a", 12), b = Rules("b", 12);
  const auto wholeA = Names(a), wholeB = Names(b);
  std::atomic<bool> done = false;
  // The threads only count, and the counts are checked on the main thread once they have all been
  // joined.
  std::atomic<int> mixed = 0, failed = 0;
  auto saver = [&](const std::vector<RuleStruct>& list) {
    for (int i = 0; i < 25; ++i)
      if (plugin->SaveGlobalRules(ctx, "example.org", list)) ++failed;
  };
  std::thread reader([&] {
    while (!done) {
      auto got = plugin->GetParsedGlobalRules(ctx, "example.org");
      if (!got) {
        ++failed;
        continue;
      }
      auto names = Names(*got);
      // An empty list is allowed because the reader may get in before the first save commits.
      // After that a read must give one of the two lists whole, since the delete and the inserts
      // become visible together.
      if (!names.empty() && names != wholeA && names != wholeB) ++mixed;
    }
  });
  {
    // Both savers are joined at the end of this block, so the reader keeps reading until the last
    // save has finished.
    std::jthread one([&] { saver(a); });
    std::jthread two([&] { saver(b); });
  }
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(mixed, 0);
  auto names = Names(plugin->GetParsedGlobalRules(ctx, "example.org").value());
  // Either list may win, depending on which saver committed last.
  EXPECT_TRUE(names == wholeA || names == wholeB);
}

// Edits read and write under the list's lock: edits at once each see the list
// as the one before left it, so appends all arrive and index-based removals
// each take a rule that is still there.
TEST_F(RulesTest, EditsAtOnceLoseNothing) {
  // Eight threads with four edits each make 32 appends and later 32 removals.
  constexpr int kThreads = 8, kEach = 4;
  for (bool outgoing : {false, true}) {
    std::atomic<int> failed = 0, missing = 0;
    {
      std::vector<std::jthread> editors;
      // The thread number is captured by value because the loop changes it while the threads are
      // already running.
      for (int t = 0; t < kThreads; ++t)
        editors.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            auto r = plugin->EditGlobalRules(ctx, "example.org", outgoing, [&](auto& rules) {
              // Rules adds the index 0 to the prefix, so thread 3 in round 2 appends t3-2-0; the
              // expected names end in -0 for that reason.
              rules.push_back(Rules("t" + std::to_string(t) + "-" + std::to_string(i) + "-", 1)[0]);
              return orvo::Error();
            });
            if (!r) ++failed;
          }
        });
    }
    auto list = outgoing ? plugin->GetParsedOutgoingGlobalRules(ctx, "example.org")
                         : plugin->GetParsedGlobalRules(ctx, "example.org");
    ASSERT_TRUE(list);
    EXPECT_EQ(failed, 0);
    auto names = Names(*list);
    // The order in which the threads get the lock is not fixed, so both sides are sorted and only
    // the set of names is compared.
    std::sort(names.begin(), names.end());
    std::vector<std::string> want;
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kEach; ++i)
        want.push_back("t" + std::to_string(t) + "-" + std::to_string(i) + "-0");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << outgoing;

    {
      // There are as many removals as rules. If two edits read the same list, both would take the
      // same first rule and one rule would be left at the end.
      std::vector<std::jthread> removers;
      for (int t = 0; t < kThreads; ++t)
        removers.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) {
            auto r = plugin->EditGlobalRules(ctx, "example.org", outgoing, [&](auto& rules) {
              if (rules.empty()) {
                // A removal that meets an empty list is counted here and, through the error it
                // returns, also as a failed edit.
                ++missing;
                return orvo::NewError("no rule with this index");
              }
              rules.erase(rules.begin());
              return orvo::Error();
            });
            if (!r) ++failed;
          }
        });
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(missing, 0);
    list = outgoing ? plugin->GetParsedOutgoingGlobalRules(ctx, "example.org")
                    : plugin->GetParsedGlobalRules(ctx, "example.org");
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty()) << outgoing;
  }
}

TEST_F(RulesTest, AFailedEditStoresNothing) {
  ASSERT_FALSE(plugin->SaveGlobalRules(ctx, "example.org", Rules("k", 3)));
  // The change empties the list it was given before it refuses. That list is a copy in memory, and
  // the error ends the edit before the delete statement, so the three stored rules remain.
  auto r = plugin->EditGlobalRules(ctx, "example.org", false, [](auto& rules) {
    rules.clear();
    return orvo::NewError("refused");
  });
  ASSERT_FALSE(r);
  // Tracing wraps the error on its way out; beneath it the caller still finds the text the change
  // returned.
  EXPECT_EQ(common::trace::UnTrace(r.error()).Text(), "refused");
  EXPECT_EQ(Names(plugin->GetParsedGlobalRules(ctx, "example.org").value()),
            (std::vector<std::string>{"k0", "k1", "k2"}));
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2
