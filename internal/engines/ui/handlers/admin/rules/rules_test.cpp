/*
 * Tests the parts of the rule editor that work on values in memory: the list changes, the engines'
 * check of a rule, the hiding and keeping of smart-host passwords, and the folder labels. No
 * request is made and no Store is opened; the instances are used only for their compile hooks.
 * Most checks are tables whose rows pair an input with the exact expected text. Engine messages
 * are compared word for word once the trace is removed, so rewording one in an engine breaks a row
 * here.
 */
#include "internal/engines/ui/handlers/admin/rules/rules.h"

#include <gtest/gtest.h>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.h"

namespace orvo::engines::ui::handlers::admin::rules {
namespace {

namespace og = mail::extensions::rules::outgoing_rules;

// The action has no entries, which Save would refuse. The list changes tested with it never look
// inside a rule, so the name is all that matters.
types::RuleStruct named(std::string name) {
  types::RuleStruct r;
  r.Name = std::move(name);
  r.Condition = std::make_shared<types::RuleConditionStruct>();
  r.Condition->Op = "and";
  r.Action = std::make_shared<types::RuleActionStruct>();
  return r;
}

// Returns a new list on each call, because the changes work in place and one case must not affect
// the next.
Rules three() { return {named("a"), named("b"), named("c")}; }

// Folds order, count and disabled state into one string: "ab-c" is three rules with b disabled.
std::string names(const Rules& rules) {
  std::string out;
  for (const auto& r : rules) out += r.Name + (r.Disabled ? "-" : "");
  return out;
}

TEST(RuleListChanges, MoveEnableDeleteSave) {
  struct Case {
    std::string what;
    std::function<orvo::Error(Rules&)> change;
    std::string after;  // the names in order ("-" marks a disabled rule), or the error
  };
  // All four hooks are empty. SaveRule tests keep before calling it and uses no other hook, so an
  // empty instance is enough.
  Instance plain;
  // The returned closure outlives this call, so it copies idx and name. It refers to plain, which
  // lives until the test ends.
  auto save = [&](std::int64_t idx, std::string name) {
    return [=, &plain](Rules& r) {
      NewRule n;
      n.Name = name;
      n.Idx = idx;
      return SaveRule(r, n, plain);
    };
  };
  // The refused moves include indexes just outside the list whose neighbour does exist: 3 "up"
  // would touch rule 2, and -1 "down" would touch rule 0. Both must fail on the index itself.
  const Case cases[] = {
      {"up moves rule 1 to 0", [](Rules& r) { return MoveRule(r, 1, "up"); }, "bac"},
      {"up of the last rule", [](Rules& r) { return MoveRule(r, 2, "up"); }, "acb"},
      {"down of rule 0", [](Rules& r) { return MoveRule(r, 0, "down"); }, "bac"},
      {"rule 0 up", [](Rules& r) { return MoveRule(r, 0, "up"); }, "wrong direction"},
      {"last rule down", [](Rules& r) { return MoveRule(r, 2, "down"); }, "wrong direction"},
      {"past the end", [](Rules& r) { return MoveRule(r, 3, "up"); }, "wrong direction"},
      {"before the start", [](Rules& r) { return MoveRule(r, -1, "down"); }, "wrong direction"},
      {"Up in capitals", [](Rules& r) { return MoveRule(r, 1, "Up"); }, "wrong direction"},
      {"no direction", [](Rules& r) { return MoveRule(r, 1, ""); }, "wrong direction"},
      {"disable", [](Rules& r) { return EnableRule(r, 1, false); }, "ab-c"},
      {"enable an enabled rule", [](Rules& r) { return EnableRule(r, 1, true); }, "abc"},
      {"enable past the end", [](Rules& r) { return EnableRule(r, 3, true); },
       "no rule with this index"},
      {"enable at -1", [](Rules& r) { return EnableRule(r, -1, true); }, "no rule with this index"},
      {"delete the middle", [](Rules& r) { return DeleteRule(r, 1); }, "ac"},
      {"delete past the end", [](Rules& r) { return DeleteRule(r, 3); }, "no rule with this index"},
      {"append", save(-1, "d"), "abcd"},
      {"replace", save(2, "x"), "abx"},
      {"replace past the end", save(3, "x"), "no rule with this index"},
      {"Idx -2", save(-2, "x"), "no rule with this index"},
  };
  for (const auto& c : cases) {
    Rules r = three();
    auto err = c.change(r);
    // The changes return their errors wrapped in a trace, so the wrapping is taken off before the
    // text is compared. One column can then hold either the resulting names or the error.
    EXPECT_EQ(err ? common::trace::UnTrace(err).Text() : names(r), c.after) << c.what;
    if (err) {
      EXPECT_EQ(names(r), "abc") << c.what << ": a refused change leaves the list";
    }
  }
  // Deleting the only rule is allowed and leaves an empty list.
  Rules one{named("only")};
  ASSERT_FALSE(DeleteRule(one, 0));
  EXPECT_TRUE(one.empty());
  Rules none;
  // In an empty list index 0 is already past the end, so a replace is refused, while the append
  // below still works.
  EXPECT_EQ(common::trace::UnTrace(save(0, "x")(none)).Text(), "no rule with this index");
  ASSERT_FALSE(save(-1, "x")(none));
  EXPECT_EQ(names(none), "x");
}

// Each inner vector is one condition or action: its name first, then its arguments. Name and
// Disabled keep their defaults because compiling is what is tested.
types::RuleStruct rule(std::string op, std::vector<std::vector<std::string>> conds,
                       std::vector<std::vector<std::string>> acts) {
  types::RuleStruct r;
  r.Condition = std::make_shared<types::RuleConditionStruct>();
  r.Condition->Op = std::move(op);
  r.Condition->Conditions = std::move(conds);
  r.Action = std::make_shared<types::RuleActionStruct>();
  r.Action->Actions = std::move(acts);
  return r;
}

TEST(RuleCompile, EachEngineRefusesWhatItCannotRun) {
  struct Case {
    // A reference is enough, since the instances are statics that outlive the table.
    const Instance& in;
    types::RuleStruct r;
    std::string err;  // empty: compiles
  };
  const Instance& inc = DomainIncoming();
  const Instance& out = DomainOutgoing();
  const Instance& addr = AddressRules();
  // The engines accept different words, so the same action can pass in one and fail in another:
  // "copy_to" compiles for outgoing and incoming rules but is unknown to address rules, and
  // "to_folder" is known only to incoming ones. Arguments are checked as well, so a size of "10k"
  // passes and "ten" does not.
  const Case cases[] = {
      // address rules
      {addr, rule("and", {{"to", "=", "x@y"}}, {{"transform_to_address", "*@old => new"}}), ""},
      {addr, rule("or", {{"from_group", "==", "g"}, {}}, {{"transform_from_address", "a"}}), ""},
      {addr, rule("and", {{"header", "Subject", "=", "x"}}, {}),
       "unknown rule condition \"header\""},
      {addr, rule("xor", {{"all"}}, {}), "unknown rule condition operation \"xor\""},
      {addr, rule("and", {{"to", "=~", "x"}}, {}), "unknown compare operator"},
      {addr, rule("and", {{"to", "="}}, {}), "no arguments"},
      {addr, rule("and", {{"all"}}, {{"transform_to_address"}}), "no arguments"},
      {addr, rule("and", {{"all"}}, {{"transform_to_address", "(x => y"}}), "missing ): (x"},
      {addr, rule("and", {{"all"}}, {{"copy_to", "x@y"}}), "unknown rule action \"copy_to\""},
      // outgoing rules
      {out,
       rule("and", {{"from", "^", "boss"}, {"body", "=", "secret"}},
            {{"copy_to", "audit@x"}, {"send_via_smart-host", "u:p@relay.test:587"}}),
       ""},
      {out, rule("and", {{"header", "X-Other", "=", "x"}}, {}), "unknown condition"},
      {out, rule("and", {{"all"}}, {{"reject_external_count", "ten"}}),
       "strconv.ParseInt: parsing \"ten\": invalid syntax"},
      {out, rule("and", {{"all"}}, {{"reject_internal_count", "10"}}), ""},
      {out, rule("and", {{"all"}}, {{"send_via_smart-host", "a@b@relay"}}),
       "the smart host is not [user:password@]host[:port]"},
      {out, rule("and", {{"all"}}, {{"send_via_smart-host", "relay:0"}}),
       "the smart host is not [user:password@]host[:port]"},
      {out, rule("and", {{"all"}}, {{"SEND_VIA_SMART-HOST", "relay.test"}}), ""},
      {out, rule("and", {{"all"}}, {{"transform_to_address_and_header", "[ => x"}}),
       "missing ]: ["},
      {out, rule("and", {{"all"}}, {{"to_folder", "Junk"}}), "unknown rule action \"to_folder\""},
      // incoming rules
      {inc,
       rule("or", {{"size", ">", "10k"}, {"date", ">=", "2024-05-07"}, {"spam_score", ">=", "5"}},
            {{"to_folder", "Junk"}, {"mark_as_seen"}, {"copy_to", "b@x"}}),
       ""},
      {inc, rule("and", {{"size", ">", "ten"}}, {}),
       "strconv.Atoi: parsing \"ten\": invalid syntax"},
      {inc, rule("and", {{"date", "=", "2024-13-01"}}, {}),
       "parsing time \"2024-13-01\": month out of range"},
      {inc, rule("and", {{"spam_score", "<", "5"}}, {}), "unknown compare operator"},
      {inc, rule("and", {{"all"}}, {{"redirect_to", "nobody"}}), "invalid email"},
      {inc, rule("and", {{"all"}}, {{"reply_msg"}}), "no arguments"},
      {inc, rule("and", {{"all"}}, {{"premoderation", "m@x"}}),
       "unknown rule action \"premoderation\""},
  };
  for (const auto& c : cases) {
    auto err = c.in.compile(common::Context::Background(), c.r);
    // The cut below works with or without a trail: when the marker is absent, find returns npos
    // and substr keeps the whole text.
    std::string got = err ? err.Text() : "";
    // The engine's text, without the trail of call sites.
    got = got.substr(0, got.find(" \n\nTRACE"));
    // The rows have no label, so a failing one is identified by its rule printed as JSON.
    EXPECT_EQ(got, c.err) << common::jsoncodec::Marshal(c.r).value_or("?");
  }
  // The unknown condition must be reported even though the rule is switched off, because
  // EnableRule would later turn it on without compiling it.
  types::RuleStruct disabled = rule("and", {{"nope"}}, {});
  disabled.Disabled = true;
  EXPECT_TRUE(inc.compile(common::Context::Background(), disabled))
      << "a disabled rule is checked too: enabling it checks nothing";
  // Both pointers are null here, so the compile hook must cope with missing parts. Save turns such
  // a rule away before it gets that far.
  types::RuleStruct bare;
  EXPECT_FALSE(out.compile(common::Context::Background(), bare))
      << "a rule without condition and action is passed over by the engines";
}

TEST(SmartHostPasswords, ShownWithoutAndKeptOnSave) {
  struct Shown {
    std::string stored, shown;
  };
  // The colon after the user stays when the password goes, so "u:@relay.test" still shows that a
  // user is set. A host without a user comes back unchanged, and so does one whose password is
  // already blank.
  for (const auto& c : std::vector<Shown>{{"u:secret@relay.test:587", "u:@relay.test:587"},
                                          {"u:secret@relay.test", "u:@relay.test"},
                                          {"relay.test:25", "relay.test:25"},
                                          {"u:@relay.test", "u:@relay.test"}})
    EXPECT_EQ(og::SmartHostWithoutPassword(c.stored), c.shown) << c.stored;

  struct Kept {
    std::string posted, stored, saved;
  };
  // User and host decide the match. The host is compared without regard to letter case and the
  // port is not compared, yet the posted spelling and port are what gets saved. A newly typed
  // password wins over the stored one, and another user, another host or no user at all takes
  // nothing.
  for (const auto& c : std::vector<Kept>{
           {"u:@relay.test:587", "u:secret@relay.test:587", "u:secret@relay.test:587"},
           {"u:@RELAY.test:2525", "u:secret@relay.test:587", "u:secret@RELAY.test:2525"},
           {"u:new@relay.test:587", "u:secret@relay.test:587", "u:new@relay.test:587"},
           {"v:@relay.test:587", "u:secret@relay.test:587", "v:@relay.test:587"},
           {"u:@elsewhere.test:587", "u:secret@relay.test:587", "u:@elsewhere.test:587"},
           {"relay.test", "u:secret@relay.test", "relay.test"},
       })
    EXPECT_EQ(og::SmartHostKeepPassword(c.posted, c.stored), c.saved) << c.posted;

  // The smart host comes second, after a "copy_to", to show that the whole action list is searched
  // and other actions keep their arguments.
  Rules list{rule("and", {{"all"}},
                  {{"copy_to", "a@x"}, {"send_via_smart-host", "u:secret@relay.test:587"}})};
  // This second pointer to the original record shows whether hiding changed a copy or the record
  // itself.
  auto held = list[0].Action;
  HideSmartHostPasswords(list);
  EXPECT_EQ(list[0].Action->Actions[1][1], "u:@relay.test:587");
  EXPECT_EQ(list[0].Action->Actions[0][1], "a@x");
  EXPECT_EQ(held->Actions[1][1], "u:secret@relay.test:587") << "the stored record is untouched";

  // Runs the same rule through whole rule records, where the password must land in the posted
  // action's argument.
  types::RuleStruct stored =
      rule("and", {{"all"}}, {{"send_via_smart-host", "u:secret@relay.test"}});
  types::RuleStruct posted = rule("and", {{"all"}}, {{"send_via_smart-host", "u:@relay.test"}});
  KeepSmartHostPasswords(stored, posted);
  EXPECT_EQ(posted.Action->Actions[0][1], "u:secret@relay.test");
}

// The input is deliberately out of order and mixes nested, encoded and shared names with INBOX and
// a subfolder of it.
TEST(FolderChoice, DisplayTextsOrderAndSharedFolders) {
  // "&BB4EQgQ0BDUEOw-" is "Отдел" in modified UTF-7.
  auto got = FolderChoice({"INBOX", "Sent", "Archive/2024/Q1", "Archive", "Archive/2024",
                           "&BB4EQgQ0BDUEOw-", "Shared/Team/Plans", "Shared/Docs", "INBOX/Sub"},
                          "Shared", "/", "Входящие");
  // A dot sorts before digits and letters, so nested folders come ahead of top-level ones, and
  // "....Q1" comes before "..2024". Cyrillic letters start with higher bytes than ASCII and end up
  // last among the user's own folders. "INBOX/Sub" gets no special place or name. The shared pair
  // keeps its input order, Team before Docs.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Входящие", "INBOX"},
      {"....Q1", "Archive/2024/Q1"},
      {"..2024", "Archive/2024"},
      {"..Sub", "INBOX/Sub"},
      {"Archive", "Archive"},
      {"Sent", "Sent"},
      {"Отдел", "&BB4EQgQ0BDUEOw-"},
      {"Shared :: Team :: Plans", "Shared/Team/Plans"},
      {"Shared :: Docs", "Shared/Docs"},
  };
  EXPECT_EQ(got, want);
  // With an empty root nothing counts as shared, so "Shared/Docs" is labelled as an ordinary
  // nested folder.
  auto noRoot = FolderChoice({"Shared/Docs", "INBOX"}, "", "/", "Inbox");
  std::vector<std::pair<std::string, std::string>> plain = {{"Inbox", "INBOX"},
                                                            {"..Docs", "Shared/Docs"}};
  EXPECT_EQ(noRoot, plain);
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::admin::rules
