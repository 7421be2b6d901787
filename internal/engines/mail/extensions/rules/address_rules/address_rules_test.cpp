/*
 * Drives the address rules from the JSON text of the setting to the rewritten envelope. Each case
 * stores its rules in the settings, runs GlobalRulesProcess and compares sender and recipients,
 * flattened into one string, with the expected text. Decoding, conditions, actions and the promise
 * to leave the envelope alone on failure are thus tested together.
 */
#include "internal/engines/mail/extensions/rules/address_rules/address_rules.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/common/trace/trace.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::mail::extensions::rules::address_rules {
namespace {

namespace sv = settings_v2;
using Set = common::helpers::sets::Set<std::string>;

// Settings are global to the process, so they are initialised anew on both sides of a test and its
// rules don't reach the next one.
class AddressRules : public ::testing::Test {
 protected:
  void SetUp() override { sv::Init(); }
  void TearDown() override { sv::Init(); }

  // Runs the rules of the JSON text on the envelope; "sender | rcpt,rcpt"
  // (sorted) or the error.
  std::string run(const std::string& rules, std::string sender, std::vector<std::string> rcpts) {
    // The rules are replaced as a whole on each run, so the cases of one test don't add up.
    sv::WithTx([&] { sv::S->AddressRules.Rules.TxSet(rules); });
    Set set;
    set.Extend(rcpts);
    // The envelope is appended to the error text as well, which lets a failing case show that
    // sender and recipients kept their values.
    if (auto e = GlobalRulesProcess(common::Context::Background(), sender, set))
      return "error: " + common::trace::UnTrace(e).Text() + " / " + sender + " | " + join(set);
    return sender + " | " + join(set);
  }
  static std::string join(const Set& s) {
    // Sorted, because the expected strings need one fixed order of recipients.
    auto v = s.Get(std::less<>());
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : ",") + x;
    return out;
  }
};

// Both cond and act are JSON arrays of arrays, each inner one a name followed by its arguments. An
// empty cond matches under "and" and doesn't under "or"; the cases rely on both.
std::string rule(const std::string& cond, const std::string& act, const std::string& op = "and") {
  return R"({"Name":"r","Disabled":false,"Condition":{"Op":")" + op + R"(","Conditions":)" + cond +
         R"(},"Action":{"Actions":)" + act + "}}";
}

// In the second case "*@y => same@z" turns b@y and c@y into one address and leaves d@w, which
// gives "d@w,same@z". No user directory is set up, so nobody is in "staff": "from_group ==" fails
// and "to_group !=" matches.
TEST_F(AddressRules, RewritesTheEnvelope) {
  struct Case {
    std::string rules;
    std::string sender;
    std::vector<std::string> rcpts;
    std::string want;
  } cases[] = {
      {"", "a@x", {"b@y"}, "a@x | b@y"},
      {"[" + rule("[]", R"([["transform_to_address","*@y => same@z"]])") + "]",
       "a@x",
       {"b@y", "c@y", "d@w"},
       "a@x | d@w,same@z"},
      // a later rule sees the recipients as rewritten
      {"[" + rule("[]", R"([["transform_to_address","@old => @new"]])") + "," +
           rule(R"([["to","==","b@new"]])", R"([["transform_from_address","* => matched@x"]])") +
           "]",
       "a@x",
       {"b@old"},
       "matched@x | b@new"},
      // but the sender as received
      {"[" + rule("[]", R"([["transform_from_address","* => new@x"]])") + "," +
           rule(R"([["from","==","new@x"]])", R"([["transform_to_address","* => nope@x"]])") + "," +
           rule(R"([["FROM","==","A@X"]])", R"([["transform_to_address","* => yes@x"]])") + "]",
       "a@x",
       {"b@y"},
       "new@x | yes@x"},
      {"[" + rule(R"([["all"]])", R"([["transform_to_address","@nowhere => @x"]])") + "]",
       "a@x",
       {"b@y"},
       "a@x | b@y"},
      {"[" + rule("[]", R"([["transform_from_address","* => bounce@x"]])") + "]",
       "",
       {"b@y"},
       "bounce@x | b@y"},
      {"[" + rule("[]", R"([["transform_to_address","* => x@y"]])", "or") + "]",
       "a@x",
       {"b@y"},
       "a@x | b@y"},
      {"[" + rule(R"([["from_group","==","staff"]])", R"([["transform_to_address","* => x@y"]])") +
           "]",
       "a@x",
       {"b@y"},
       "a@x | b@y"},
      {"[" + rule(R"([["to_group","!=","staff"]])", R"([["transform_to_address","* => x@y"]])") +
           "]",
       "a@x",
       {"b@y"},
       "a@x | x@y"},
      {R"([{"Name":"null","Disabled":false,"Condition":null,"Action":null}])",
       "a@x",
       {"b@y"},
       "a@x | b@y"},
      {std::string("[") +
           R"({"Name":"off","Disabled":true,"Condition":{"Op":"and","Conditions":[]},"Action":{"Actions":[["transform_to_address","* => x@y"]]}})" +
           "]",
       "a@x",
       {"b@y"},
       "a@x | b@y"},
      // failures leave the envelope as it was
      {"not json", "a@x", {"b@y"}, "error: "},
      {"[" + rule("[]", R"([["transform_to_address","(* => x"]])") + "]",
       "a@x",
       {"b@y"},
       "error: "},
      {"[" + rule(R"([["header","subject","=","x"]])", "[]") + "]",
       "a@x",
       {"b@y"},
       "error: unknown rule condition \"header\" / a@x | b@y"},
      {"[" + rule("[]", R"([["copy_to","c@x"]])") + "]",
       "a@x",
       {"b@y"},
       "error: unknown rule action \"copy_to\" / a@x | b@y"},
      {"[" + rule(R"([["to","=x","a"]])", "[]") + "]",
       "a@x",
       {"b@y"},
       "error: unknown compare operator / a@x | b@y"},
      {"[" + rule(R"([["to","=="]])", "[]") + "]",
       "a@x",
       {"b@y"},
       "error: no arguments / a@x | b@y"},
      {"[" + rule("[]", R"([["transform_to_address"]])") + "]",
       "a@x",
       {"b@y"},
       "error: no arguments / a@x | b@y"},
  };
  for (const auto& c : cases) {
    std::string got = run(c.rules, c.sender, c.rcpts);
    // A bare "error: " stands for a failure whose wording isn't pinned down, such as a JSON or
    // pattern error; the prefix and the unchanged envelope are still checked. Such a case must
    // therefore use a@x and b@y.
    if (c.want == "error: ") {
      EXPECT_TRUE(got.starts_with("error: ") && got.ends_with(" / a@x | b@y"))
          << c.rules << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.rules;
    }
  }
}

}  // namespace
}  // namespace orvo::engines::mail::extensions::rules::address_rules
