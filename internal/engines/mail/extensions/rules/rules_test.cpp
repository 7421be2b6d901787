/*
 * Exercises the rule machinery with small tables built in the test: conditions judge a plain int
 * and actions append to a list of strings. A condition is first compiled from its arguments into a
 * function and then run on the subject, so an error can come from either stage, and the test turns
 * both into text to compare. The other tests hand operators, addresses, header values, rewrite
 * patterns and group look-ups straight to the functions, partly as tables of inputs with the
 * wanted outcome.
 */
#include "internal/engines/mail/extensions/rules/rules.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"

namespace orvo::engines::mail::extensions::rules {
namespace {

// Takes off what trace added on the way up, so that the expectations compare the bare message.
std::string text(const orvo::Error& e) { return orvo::common::trace::UnTrace(e).Text(); }

TEST(RuleFramework, CompileCombineAndRun) {
  using Subject = int;
  CondTable<Subject> conds = {
      {"big",
       [](const Context&, const Args& a) -> orvo::Result<ruleCondFunc<Subject>> {
         // A missing argument is refused while compiling, before any subject is looked at.
         if (a.empty()) return orvo::Fail(ErrNoArguments);
         // The limit is parsed once and captured by value, so the returned function does not need
         // the arguments to live on. std::stoi throws on text that is not a number, so the cases
         // pass digits only.
         int limit = std::stoi(a[0]);
         return ruleCondFunc<Subject>(
             [limit](const Context&, const Subject& s) -> orvo::Result<bool> { return s > limit; });
       }},
      {"boom",
       [](const Context&, const Args&) -> orvo::Result<ruleCondFunc<Subject>> {
         // Compiles without complaint and fails only when run, so its error shows whether the
         // evaluation got as far as this condition.
         return ruleCondFunc<Subject>([](const Context&, const Subject&) -> orvo::Result<bool> {
           return orvo::Fail(orvo::NewError("boom"));
         });
       }},
  };
  // Compiles the conditions, runs the result on the subject and gives "true", "false" or the error
  // text, whichever stage the error came from.
  auto eval = [&](std::string op, std::vector<std::vector<std::string>> c,
                  int subject) -> std::string {
    auto p =
        rulesProcessConditions(Context::Background(), types::RuleConditionStruct{op, c}, conds);
    if (!p) return text(p.error());
    auto r = (*p)(Context::Background(), subject);
    if (!r) return text(r.error());
    return *r ? "true" : "false";
  };
  // With no conditions each operation gives its neutral value: true for "and", false for "or".
  EXPECT_EQ(eval("and", {}, 1), "true");
  EXPECT_EQ(eval("or", {}, 1), "false");
  // Operation and condition names match in any case, and the empty entry is passed over: 6 > 5 and
  // 6 > 2 give true.
  EXPECT_EQ(eval("AND", {{"BIG", "5"}, {}, {"big", "2"}}, 6), "true");
  EXPECT_EQ(eval("And", {{"big", "5"}, {"boom"}}, 1), "false");  // the first false stops
  EXPECT_EQ(eval("or", {{"big", "0"}, {"boom"}}, 1), "true");    // the first true stops
  // 1 > 5 is false, which does not settle an "or", so the next condition runs and its error
  // becomes the result.
  EXPECT_EQ(eval("or", {{"big", "5"}, {"boom"}}, 1), "boom");
  // An unknown operation is an error even when there is nothing to combine.
  EXPECT_EQ(eval("xor", {}, 1), "unknown rule condition operation \"xor\"");
  EXPECT_EQ(eval("and", {{"nope"}}, 1), "unknown rule condition \"nope\"");
  EXPECT_EQ(eval("and", {{"big"}}, 1), "no arguments");

  struct State {
    std::vector<std::string> done;
  };
  ActTable<State> acts = {
      {"note",
       [](const Context&, State& s, const Args& a) -> orvo::Error {
         // The dash records a run without arguments, which sets it apart from an empty entry that
         // runs nothing.
         s.done.push_back(a.empty() ? "-" : a[0]);
         return {};
       }},
      {"fail",
       [](const Context&, State&, const Args&) -> orvo::Error { return orvo::NewError("failed"); }},
  };
  State st;
  // Three entries leave two records: "NOTE" is found as "note", the empty entry is skipped, and
  // the last one runs without an argument.
  EXPECT_EQ(rulesProcessActions(Context::Background(), st,
                                types::RuleActionStruct{{{"NOTE", "a"}, {}, {"note"}}}, acts),
            nullptr);
  EXPECT_EQ(st.done, (std::vector<std::string>{"a", "-"}));
  // The first failing action ends the run, so "b" is not recorded and the list keeps its two
  // entries.
  EXPECT_EQ(text(rulesProcessActions(Context::Background(), st,
                                     types::RuleActionStruct{{{"fail"}, {"note", "b"}}}, acts)),
            "failed");
  EXPECT_EQ(st.done.size(), 2u);
  // Only names in the table handed over are known, so this one is an error here.
  EXPECT_EQ(text(rulesProcessActions(Context::Background(), st,
                                     types::RuleActionStruct{{{"copy_to", "x"}}}, acts)),
            "unknown rule action \"copy_to\"");

  // A rule stored with a null part is passed over instead of crashing.
  types::RuleStruct nullCond{"r", false, nullptr, std::make_shared<types::RuleActionStruct>()};
  // Both parts are present, so the flag alone makes this rule unusable.
  types::RuleStruct disabled{"d", true, std::make_shared<types::RuleConditionStruct>(),
                             std::make_shared<types::RuleActionStruct>()};
  // Empty parts are not null parts: a rule with no conditions and no actions still counts as
  // usable.
  types::RuleStruct ok{"o", false, std::make_shared<types::RuleConditionStruct>(),
                       std::make_shared<types::RuleActionStruct>()};
  EXPECT_FALSE(RuleUsable(nullCond));
  EXPECT_FALSE(RuleUsable(disabled));
  EXPECT_TRUE(RuleUsable(ok));
}

TEST(RuleFramework, Operators) {
  // The three flags say which of the parsers accept the operator; "!" for instance suits a
  // comparison and a body search but not a group.
  struct Case {
    const char* op;
    bool compare, group, body;
  } cases[] = {
      {"=", true, false, true},    {"!", true, false, true},  {"^", true, false, false},
      {"$", true, false, false},   {"==", true, true, false}, {"!=", true, true, false},
      {"=x", false, false, false}, {"", false, false, false}, {"===", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCompareOp(c.op).has_value(), c.compare) << c.op;
    EXPECT_EQ(ParseGroupOp(c.op).has_value(), c.group) << c.op;
    EXPECT_EQ(ParseBodyOp(c.op).has_value(), c.body) << c.op;
  }
  // "=" is a valid comparison elsewhere, but the group parser takes only "==" and "!=" of the
  // operators tried here.
  EXPECT_EQ(text(ParseGroupOp("=").error()), "unknown compare operator");
}

TEST(RuleFramework, AddressAndHeaderComparison) {
  using O = CompareOp;
  // The rule's value comes before the address, and case is ignored on both sides.
  EXPECT_TRUE(CompareAddress(O::Equal, "boss@example.test", "BOSS@Example.TEST"));
  EXPECT_TRUE(CompareAddress(O::StartsWith, "boss", "Boss@x"));
  EXPECT_TRUE(CompareAddress(O::EndsWith, "@x", "Boss@X"));
  EXPECT_TRUE(CompareAddress(O::NotContains, "zz", "a@b"));
  std::vector<std::string> two{"a@x", "b@x"};
  // One fitting address is enough, for negative operators too: b@x differs from a@x, so the pair
  // passes, while a list of a@x alone does not.
  EXPECT_TRUE(CompareAddressList(O::NotEqual, "a@x", two));
  EXPECT_FALSE(CompareAddressList(O::NotEqual, "a@x", {"a@x"}));
  EXPECT_TRUE(CompareAddressList(O::NotContains, "a", two));
  // An empty address list fits no operator, not even the negative ones, unlike a missing header
  // field below.
  for (auto op : {O::Contains, O::NotContains, O::StartsWith, O::EndsWith, O::Equal, O::NotEqual})
    EXPECT_FALSE(CompareAddressList(op, "a", {}));

  EXPECT_TRUE(CompareHeader(O::NotContains, "x", {}));  // "!" on a missing field
  EXPECT_FALSE(CompareHeader(O::Contains, "x", {}));
  EXPECT_TRUE(CompareHeader(O::NotEqual, "x", {}));
  EXPECT_TRUE(CompareHeader(O::Contains, "ПРИВЕТ", {"Тема: привет всем"}));
  // For header values a negative operator needs all of them to pass: "abc" holds the "a", so "xyz"
  // does not save the result.
  EXPECT_FALSE(CompareHeader(O::NotContains, "a", {"xyz", "abc"}));
  EXPECT_TRUE(CompareHeader(O::Equal, "ABC", {"xyz", "abc"}));
}

TEST(RuleFramework, AddressRewrite) {
  // Each pattern has the form "from => to"; an address it does not fit comes back unchanged, as
  // does any address when there is no arrow or more than one.
  struct Case {
    const char* arg;
    const char* address;
    const char* want;
  } cases[] = {
      {"@old.test => @new.test", "a@old.test", "a@new.test"},
      {"*@old.test => boss@new.test", "anyone@old.test", "boss@new.test"},
      {"*@old.test => boss@new.test", "anyone@other.test", "anyone@other.test"},
      {"* => everyone@x.test", "a@b", "everyone@x.test"},
      {"(*)@old.test => chief", "ann@old.test", "chief@old.test"},
      {"(*)@ann.test => chief", "ann@ann.test",
       "chief@chief.test"},  // the captured text elsewhere too
      {"no arrow", "a@b", "a@b"},
      {"a => b => c", "a@b", "a@b"},
      {"@nowhere => @x", "a@b", "a@b"},
      {"* => x", "", "x"},  // the null sender is rewritten as the empty text
  };
  for (const auto& c : cases) {
    auto r = RewriteAddress(c.arg, c.address);
    // Stops the test before an error result is dereferenced below.
    ASSERT_TRUE(r) << c.arg << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.arg << " on " << c.address;
  }
  // An unclosed parenthesis is an error, whereas a wrong number of arrows is not.
  EXPECT_FALSE(RewriteAddress("(* => x", "a@b"));
}

TEST(RuleFramework, GroupsOfAnAddressWithoutDirectoryAreNone) {
  // No directory serves the domain: the look-up fails and counts as no groups.
  EXPECT_TRUE(GroupsOf(Context::Background(), "a@nowhere.test").empty());
  // The failed look-up shows as plain false, so a caller cannot tell it from an address outside
  // the group.
  EXPECT_FALSE(InGroup(Context::Background(), "a@nowhere.test", "staff"));
}

}  // namespace
}  // namespace orvo::engines::mail::extensions::rules
