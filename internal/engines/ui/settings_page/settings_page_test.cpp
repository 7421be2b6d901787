/*
 * Runs Read and Save of a small four-key page against the real settings tree. The fixture resets
 * the four leaves before each test, Post sends one body through Save and counts the tokens left
 * behind, and Stored reads the leaves back for comparison. The cases cover partial bodies, null
 * lists and refusals that must leave the settings untouched.
 */
#include "internal/engines/ui/settings_page/settings_page.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>

#include "internal/common/trace/trace.h"
#include "internal/settings_v2/utils/utils.h"

namespace orvo::engines::ui::settings_page {
namespace {

namespace http = boost::beast::http;
using settings_v2::S;

// One member for each kind of value that Load and Store handle: text, number, flag and a list that
// may be null.
struct page {
  std::string Name;
  std::int64_t Port = 0;
  bool On = false;
  TextList Hosts;
};
BOOST_DESCRIBE_STRUCT(page, (), (Name, Port, On, Hosts))

constexpr auto Each = [](auto& s, auto& p, auto&& f) {
  // The parameters are generic, so the same table serves Load with a const leaf and Store with a
  // const page. The last argument is the key that a check error names.
  f(p.Name, s.Srv.ServerName, "Name");
  f(p.Port, s.IMAP.PlainListenPort, "Port");
  f(p.On, s.SMTP.GreyList.Enable, "On");
  f(p.Hosts, s.SMTP.Access.FullAllowedHosts, "Hosts");
};

// Save passes a number only for integer keys and null otherwise, so text keys pass without a look.
orvo::Error NoZeroPort(std::string_view key, const std::int64_t* n, const std::string*) {
  if (n && *n == 0) return common::trace::Errorf("{} must not be 0", key);
  return {};
}

struct SettingsPage : ::testing::Test {
  // Also called by hand inside the case loops, so that each case starts from the same settings.
  void SetUp() override {
    settings_v2::Init();
    S->Srv.ServerName.Set("mail.test");
    S->IMAP.PlainListenPort.Set(0);
    S->SMTP.GreyList.Enable.Set(true);
    S->SMTP.Access.FullAllowedHosts.Set({"127.0.0.1", "::1"});
    // Drops the tokens that the Set calls above left pending, so that a later count belongs to the
    // save alone.
    settings_v2::utils::Tx.Write([](settings_v2::utils::TxState& tx) { tx.TakeAll(); });
  }
  // Posts the body with its content type; the error and the tokens sent.
  std::pair<orvo::Error, std::size_t> Post(const std::string& body,
                                           const std::string& ctype = "application/json") {
    engines::Request req{http::verb::post, "/", 11};
    req.set(http::field::content_type, ctype);
    req.body() = body;
    req.prepare_payload();
    engines::Response res;
    router::Ctx c(common::Context::Background(), req, res);
    auto err = Save<page>(c, Each, NoZeroPort);
    // Taken after Save has returned, hence after its transaction; 0 means that nothing was handed
    // to the storer.
    auto tokens =
        settings_v2::utils::Tx.Write([](settings_v2::utils::TxState& tx) { return tx.TakeAll(); });
    return {err, tokens};
  }
  std::tuple<std::string, std::int64_t, bool, std::vector<std::string>> Stored() {
    return {S->Srv.ServerName.Get(), S->IMAP.PlainListenPort.Get(), S->SMTP.GreyList.Enable.Get(),
            S->SMTP.Access.FullAllowedHosts.Get()};
  }
};

TEST_F(SettingsPage, ReadShowsTheLeavesAndAnEmptyListAsNull) {
  auto p = Read<page>(Each);
  EXPECT_EQ(p.Name, "mail.test");
  EXPECT_TRUE(p.On);
  ASSERT_TRUE(p.Hosts);
  EXPECT_EQ(*p.Hosts, (std::vector<std::string>{"127.0.0.1", "::1"}));
  S->SMTP.Access.FullAllowedHosts.Set({});
  EXPECT_FALSE(Read<page>(Each).Hosts);
}

// A key the body leaves out keeps its setting; one token for the whole save,
// also when nothing changes; a stored value that the check would refuse
// (port 0) is not checked while the body keeps it.
TEST_F(SettingsPage, AbsentKeysKeepTheirSettings) {
  // A null list is stored as an empty one, which is why the fourth case expects {} and not the two
  // old hosts.
  struct Case {
    std::string body;
    std::tuple<std::string, std::int64_t, bool, std::vector<std::string>> after;
  } cases[] = {
      {R"({})", {"mail.test", 0, true, {"127.0.0.1", "::1"}}},
      {R"({"Name":"other.test"})", {"other.test", 0, true, {"127.0.0.1", "::1"}}},
      {R"({"On":false,"Port":143})", {"mail.test", 143, false, {"127.0.0.1", "::1"}}},
      {R"({"Hosts":null})", {"mail.test", 0, true, {}}},
      {R"({"Hosts":["10.0.0.1"],"Port":0})", {"mail.test", 0, true, {"10.0.0.1"}}},
  };
  for (const auto& tc : cases) {
    SetUp();
    auto [err, tokens] = Post(tc.body);
    EXPECT_FALSE(err) << tc.body << ": " << err.Text();
    EXPECT_EQ(tokens, 1u) << tc.body;
    EXPECT_EQ(Stored(), tc.after) << tc.body;
  }
}

// A refused value or an unreadable body changes nothing and sends no token.
TEST_F(SettingsPage, RefusalsChangeNothing) {
  struct Case {
    std::string body, ctype, error;
  } cases[] = {
      {R"({"Name":"x.test","Port":143})", "application/json", ""},  // control: accepted
      {R"({"Name":"x.test","Port":0,"On":false})", "application/json", ""},
      {R"({"Name":"x.test","Port":"143"})", "application/json", "cannot unmarshal"},
      {R"({"Name":"x.test",)", "application/json", ""},
      {R"(Name=x.test)", "text/plain", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SetUp();
    // With 7 stored, the posted 0 of the second case is a change and gets checked. Under the 0
    // from SetUp it would equal the setting and be skipped.
    S->IMAP.PlainListenPort.Set(7);
    settings_v2::utils::Tx.Write([](settings_v2::utils::TxState& tx) { tx.TakeAll(); });
    auto before = Stored();
    auto [err, tokens] = Post(cases[i].body, cases[i].ctype);
    // The control changes the settings, so the comparisons below do not apply to it. It shows that
    // Name and Port are accepted together when both are valid.
    if (i == 0) {
      EXPECT_FALSE(err);
      continue;
    }
    ASSERT_TRUE(err) << cases[i].body;
    if (i == 1) {
      // UnTrace removes the trace wrapper, so the text can be compared exactly.
      EXPECT_EQ(common::trace::UnTrace(err).Text(), "Port must not be 0");
    }
    if (!cases[i].error.empty()) {
      EXPECT_NE(err.Text().find(cases[i].error), std::string::npos) << err.Text();
    }
    EXPECT_EQ(tokens, 0u) << cases[i].body;
    // Name was valid in the second case, yet it must not have been stored: a refusal applies to
    // the whole page.
    EXPECT_EQ(Stored(), before) << cases[i].body;
  }
}

}  // namespace
}  // namespace orvo::engines::ui::settings_page
