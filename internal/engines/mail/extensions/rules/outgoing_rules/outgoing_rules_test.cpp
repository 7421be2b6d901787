/*
 * Runs the outgoing rules end to end against real databases. Most tests store a rule list as JSON,
 * build a message, evaluate it through GlobalRulesProcess or submit it through
 * ProcessAndSendMessage, and then check the changed message, the RulesResult or the rows in the
 * queue. The fixture swaps process-wide state (settings, plugin pool, settings store, queue)
 * before a test and puts it back or clears it afterwards, so these tests must not run side by side
 * in one process. The plain tests at the end need no database, because they check pure text
 * functions or rely on no queue being open.
 */
#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/journal/journal.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/queue/message/message.h"
#include "internal/plugins/mailstorage/pgsql2/plugin.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"
#include "internal/plugins/pool/pool.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/smtpqueue/pgsql/test_support.h"
#include "internal/plugins/userdb/pgsql/plugin.h"
#include "internal/plugins/userdb/settings.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/python.h"

namespace orvo::engines::mail::extensions::rules::outgoing_rules {
namespace {

namespace pgtest = common::dbi::pgtest;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace trace = common::trace;
namespace qtest = plugins::smtpqueue::pgsql::testing;
namespace storage = plugins::mailstorage::pgsql2;
namespace udb = plugins::userdb::pgsql;
using common::helpers::sets::Set;
using types::QueueMessage;
using Items = std::vector<std::string>;

// The error texts in the tables are compared with this bare text, without the trace that errors
// collect on their way up.
std::string Text(const orvo::Error& e) { return trace::UnTrace(e).Text(); }

// Rules given as condition and action lists in JSON.
std::string Rule(const std::string& name, const std::string& cond, const std::string& act,
                 const std::string& op = "and") {
  // Doubled braces are literal braces for fmt, and single ones take the arguments. name and op go
  // in unescaped, so they must hold no quote or backslash; cond and act must already be JSON
  // arrays. Rule("r", "[]", "[]") gives
  // {"Name":"r","Disabled":false,"Condition":{"Op":"and","Conditions":[]},"Action":{"Actions":[]}},
  // and an empty "and" list matches every message.
  return fmt::format(R"({{"Name":"{}","Disabled":false,"Condition":{{"Op":"{}","Conditions":{}}},)"
                     R"("Action":{{"Actions":{}}}}})",
                     name, op, cond, act);
}

// Two local domains on databases of the test run: local.example with a
// real user directory (group "staff": staff@local.example, holding
// member@local.example) and the sender's mailbox, other.example with storage
// only; a fresh queue.
class OutgoingRules : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves SetUp at once; gtest then skips the test body but still runs
  // TearDown, which therefore has to cope with a fixture that is only partly built.
  void SetUp() override {
    settings_v2::Init();
    settings_v2::S->Srv.ServerName.Set("mx.local.example");
    // exchange puts in the test's own object and hands back the previous one in a single step;
    // TearDown needs both saved values to restore what other tests in the process see.
    savedPool = plugins::pool::Pool.exchange(plugins::pool::NewPluginPool());
    savedDb = plugins::settingsdb::Settings.exchange(plugins::settingsdb::pgsql::GetPlugin());

    auto mcfg = pgtest::NewDatabase();
    ASSERT_TRUE(mcfg) << mcfg.error().Text();
    // Both domains point at the same database and differ only in name. Having a storage entry is
    // what makes other.example a local domain, so a recipient there counts as internal even though
    // it has no user directory.
    for (const char* domain : {"local.example", "other.example"}) {
      auto entry = storage::settings::EmptyParams(storage::PluginName);
      entry->Domain = domain;
      entry->Host = mcfg->Host;
      entry->Port = mcfg->Port;
      entry->MboxesDb = mcfg->Database;
      entry->User = mcfg->User;
      entry->Pass = mcfg->Password;
      entry->MaxConn = 4;
      entry->StorageNotReady = false;
      settings_v2::S->System.MailStorages.Append(domain, entry);
    }
    // An orvo::Error is true when it holds an error, so ASSERT_FALSE means success here. An
    // orvo::Result is the other way round: it is true when it holds a value. Mixing the two up
    // turns a check into its opposite.
    ASSERT_FALSE(plugins::pool::Pool.load()->Set(std::string(storage::PluginName),
                                                 plugins::base::TypeMailStorage, mailStorage));
    ASSERT_TRUE(mailStorage->Init(ctx));
    ASSERT_FALSE(mailStorage->PrepareInbox(ctx, "local.example", kSender));
    ASSERT_FALSE(storage::sql::PrepareMailbox(ctx, *mailStorage->Pools(), "local.example", kSender,
                                              storage::tools::GetPrefix(kSender)));

    auto ucfg = pgtest::NewDatabase();
    ASSERT_TRUE(ucfg) << ucfg.error().Text();
    ASSERT_FALSE(plugins::pool::Pool.load()->Set(std::string(udb::PluginName),
                                                 plugins::base::TypeUserDB, userDB));
    // The directory gets the cancellable context rather than ctx, so that TearDown can end
    // whatever it keeps running by calling passCtx.second().
    userDB->Init(passCtx.first);
    auto p = std::static_pointer_cast<plugins::userdb::ConnParams>(userDB->GetEmptySettings());
    p->PluginName = std::string(udb::PluginName);
    p->SourceID = "s1";
    p->MailDomain = "local.example";
    p->Host = ucfg->Host;
    p->Port = ucfg->Port;
    p->Db = ucfg->Database;
    p->User = ucfg->User;
    p->Pass = ucfg->Password;
    // The key "s1" has to equal the SourceID set above, and the same text is passed to each
    // directory call below to name this provider.
    settings_v2::S->System.UserDBProviders.Append("s1", p);
    auto u = std::make_shared<types::User>();
    u->Email = "member@local.example";
    u->Password = "pw";
    u->Quota = -1;
    u->DisplayName = "Member";
    auto added = userDB->AddOrEditUser(ctx, "s1", u);
    ASSERT_FALSE(added) << added.Text();
    auto g = std::make_shared<types::Group>();
    g->Name = "staff";
    g->Email = "staff@local.example";
    auto gadded = userDB->AddOrEditGroup(ctx, "s1", g);
    ASSERT_FALSE(gadded) << gadded.Text();
    // AddUserToGroup takes identifiers, which are read back from the tables here because they are
    // not known beforehand. This pool serves just the two look-ups and is closed again before the
    // membership is written.
    auto udbPool = pgpool::Pool::New(*ucfg).value();
    std::string uid, gid;
    ASSERT_FALSE(pgpool::Query(*udbPool).QueryRow(
        ctx, gq::Raw("select user_id::text from emails where email = 'member@local.example'"),
        uid));
    ASSERT_FALSE(pgpool::Query(*udbPool).QueryRow(
        ctx, gq::Raw("select id::text from groups where name = 'staff'"), gid));
    udbPool->Close();
    ASSERT_FALSE(userDB->AddUserToGroup(ctx, "s1", gid, {uid}));

    // The queue comes last and is published in the global Queue, which is where the code under
    // test finds it, both to add rows and to look up held messages.
    f = qtest::OpenFresh(ctx);
    ASSERT_TRUE(f.plugin);
    plugins::smtpqueue::Queue.store(f.plugin);
  }
  // The global queue pointer is cleared before the plugin is closed, so nothing can reach a closed
  // queue through it. The check of f.plugin covers a SetUp that stopped before the queue was
  // opened, and settings and pool go back last, once the objects that used them are finished with.
  void TearDown() override {
    plugins::smtpqueue::Queue.store(nullptr);
    if (f.plugin) std::ignore = f.plugin->Close(ctx);
    passCtx.second();
    mailStorage.reset();
    plugins::settingsdb::Settings.store(savedDb);
    plugins::pool::Pool.store(savedPool);
    settings_v2::Init();
  }

  // Saves the list as the whole rule set of local.example, so a second call in the same test
  // replaces the earlier rules instead of adding to them. A failed ASSERT returns from this helper
  // alone; the calling test goes on with the rules stored before.
  void SetRules(const std::string& json) {
    std::vector<types::RuleStruct> list;
    ASSERT_FALSE(common::jsoncodec::Unmarshal(json, list)) << json;
    ASSERT_FALSE(mailStorage->SaveOutgoingGlobalRules(ctx, "local.example", list));
  }

  // Each call builds a fresh payload, since an evaluation changes header, body and envelope in
  // place and a reused message would carry the marks of the previous case. The helper returns a
  // value, so it has to use EXPECT: gtest's ASSERT macros work only in functions returning void.
  std::shared_ptr<QueueMessage> Msg(const Items& rcpts, const std::string& text = kText,
                                    const std::string& sender = kSender) {
    auto payload = std::make_shared<types::Payload>();
    EXPECT_FALSE(payload->WriteAll(text));
    Set<std::string> set;
    set.Extend(rcpts);
    auto m =
        queue::message::NewMessage(payload, "192.0.2.1", "client", sender, false, set, {}).value();
    // Recipients in the given order, for the per-position decisions.
    m->Recipients = rcpts;
    return m;
  }

  // The domain is fixed, whatever the sender of the message is; a test that needs another one
  // calls GlobalRulesProcess itself. The text "sid" is what the log line test looks for in
  // "SID=sid". A non-empty moderated is the author of a released message.
  orvo::Result<RulesResult> Run(QueueMessage& m, const std::string& moderated = "") {
    return GlobalRulesProcess(ctx, "sid", "local.example", m, moderated);
  }

  std::vector<qtest::QueuedRow> Rows() { return f.Queued(ctx); }

  static constexpr const char* kSender = "author@local.example";
  // The tables rely on these words: "report" ends the Subject and "Quarterly" begins it, "Find the
  // INVOICE" is a phrase of the body, and there is no Cc line for the missing-header cases.
  // Changing the text changes expected results far from here.
  static constexpr const char* kText =
      "From: author@local.example\r\nTo: a@remote.example\r\nSubject: Quarterly report\r\n"
      "\r\nPlease find the invoice attached.\r\n";

  common::Context ctx = common::Context::Background();
  // Members are initialised in the order of their declaration, so ctx has to stay above this line,
  // which derives from it.
  std::pair<common::Context, common::CancelFunc> passCtx = common::WithCancel(ctx);
  std::shared_ptr<plugins::pool::PluginEngine> savedPool;
  plugins::settingsdb::PluginPtr savedDb;
  std::shared_ptr<storage::pgStorage> mailStorage = storage::GetPlugin();
  std::shared_ptr<udb::pgsqlUserDB> userDB = udb::GetPlugin();
  qtest::Fresh f;
};

// Each condition in a rule whose only action names a smart host: whether
// the rule matched, or the error of the evaluation.
TEST_F(OutgoingRules, Conditions) {
  // The Subject consists of two encoded words in different charsets. White space between adjacent
  // encoded words is dropped in decoding, so the blank in the result comes from the underscore
  // that opens the second word. The decoded text must match "привет wörld" without regard to
  // letter case, but not "привет world", since ö and o stay different letters.
  const std::string encodedSubject =
      "From: author@local.example\r\nSubject: =?koi8-r?B?8NLJ18XU?= =?utf-8?Q?_W=C3=96RLD?=\r\n"
      "\r\nbody\r\n";
  struct Case {
    std::string name, cond;
    std::string op = "and";
    Items rcpts = {"a@remote.example"};
    std::string text = kText;
    std::string want;  // "match", "no" or the error text
    Items original = {};
  } cases[] = {
      {"empty and", "[]", "and", {}, kText, "match"},
      {"empty or", "[]", "or", {}, kText, "no"},
      {"capital op and kind",
       R"([["FROM","==","Author@Local.Example"]])",
       "AND",
       {},
       kText,
       "match"},
      {"empty entries skipped", R"([[],["all"]])", "Or", {}, kText, "match"},
      {"unknown op", "[]", "xor", {}, kText, "unknown rule condition operation \"xor\""},
      {"unknown kind",
       R"([["size",">","1"]])",
       "and",
       {},
       kText,
       "unknown rule condition \"size\""},
      {"subject lower key", R"([["header","subject","=","REPORT"]])", "and", {}, kText, "match"},
      {"subject upper key", R"([["header","SUBJECT","^","quarterly"]])", "and", {}, kText, "match"},
      {"subject ends", R"([["header","Subject","$","report"]])", "and", {}, kText, "match"},
      {"reply-to key", R"([["header","reply-to","=","x"]])", "and", {}, kText, "unknown condition"},
      {"header op checked after key",
       R"([["header","to","=x","a"]])",
       "and",
       {},
       kText,
       "unknown compare operator"},
      {"header short", R"([["header","to","="]])", "and", {}, kText, "no arguments"},
      {"not on missing cc", R"([["header","cc","!","x"]])", "and", {}, kText, "match"},
      {"contains on missing cc", R"([["header","cc","=","x"]])", "and", {}, kText, "no"},
      {"not-equal on missing cc", R"([["header","cc","!=","x"]])", "and", {}, kText, "match"},
      {"encoded subject decoded",
       R"([["header","subject","==","привет world"]])",
       "and",
       {},
       encodedSubject,
       "no"},
      {"encoded subject contains",
       R"([["header","subject","=","привет wörld"]])",
       "and",
       {},
       encodedSubject,
       "match"},
      {"to != over two, one equal",
       R"([["to","!=","a@remote.example"]])",
       "and",
       {"a@remote.example", "b@remote.example"},
       kText,
       "match"},
      {"to != over the one equal",
       R"([["to","!=","a@remote.example"]])",
       "and",
       {"a@remote.example"},
       kText,
       "no"},
      {"to == an original recipient",
       R"([["to","==","alias@local.example"]])",
       "and",
       {"member@local.example"},
       kText,
       "match",
       {"alias@local.example"}},
      {"to_group sees recipients only",
       R"([["to_group","==","staff"]])",
       "and",
       {"b@remote.example"},
       kText,
       "no",
       {"member@local.example"}},
      {"to_group member",
       R"([["to_group","==","staff"]])",
       "and",
       {"b@remote.example", "member@local.example"},
       kText,
       "match"},
      {"to_group != some not member",
       R"([["to_group","!=","staff"]])",
       "and",
       {"b@remote.example", "member@local.example"},
       kText,
       "match"},
      {"to_group != all members",
       R"([["to_group","!=","staff"]])",
       "and",
       {"member@local.example"},
       kText,
       "no"},
      {"group name with regard to case",
       R"([["to_group","==","Staff"]])",
       "and",
       {"member@local.example"},
       kText,
       "no"},
      {"from_group not member", R"([["from_group","!=","staff"]])", "and", {}, kText, "match"},
      {"group op =",
       R"([["from_group","=","staff"]])",
       "and",
       {},
       kText,
       "unknown compare operator"},
      {"to short", R"([["to","=="]])", "and", {}, kText, "no arguments"},
      {"to op ===", R"([["to","===","x"]])", "and", {}, kText, "unknown compare operator"},
      {"from starts", R"([["from","^","AUTHOR@"]])", "and", {}, kText, "match"},
      {"from not contains", R"([["from","!","author"]])", "and", {}, kText, "no"},
      {"body phrase", R"([["body","=","Find the INVOICE"]])", "and", {}, kText, "match"},
      {"body star", R"([["body","=","inv*"]])", "and", {}, kText, "match"},
      {"body not", R"([["body","!","invoice attached"]])", "and", {}, kText, "no"},
      {"body op ==", R"([["body","==","x"]])", "and", {}, kText, "unknown compare operator"},
      {"body of an attachment only",
       R"([["body","=","secret"]])",
       "and",
       {},
       "From: a@local.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
       "Content-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\nsecret\r\n--b--\r\n",
       "no"},
      {"or: second true", R"([["from","==","x@y"],["all"]])", "or", {}, kText, "match"},
      {"and: second false", R"([["all"],["from","==","x@y"]])", "and", {}, kText, "no"},
  };
  for (const auto& c : cases) {
    SetRules("[" + Rule("r", c.cond, R"([["SEND_VIA_SMART-HOST","matched"]])", c.op) + "]");
    auto m = Msg(c.rcpts.empty() ? Items{"a@remote.example"} : c.rcpts, c.text);
    if (!c.original.empty()) m->Meta->OriginalRecipients = c.original;
    auto r = Run(*m);
    // The error is tested first, because the result may be read only when there is one. Any smart
    // host other than "matched", including none, counts as "no".
    std::string got = !r ? Text(r.error()) : r->smartHost == "matched" ? "match" : "no";
    EXPECT_EQ(got, c.want) << c.name;
  }

  // Rules stored without condition or action, and disabled ones, are passed
  // over; the rules after them still run.
  SetRules(
      R"([{"Name":"n1","Disabled":false,"Condition":null,"Action":{"Actions":[["reject_any"]]}},)"
      R"({"Name":"n2","Disabled":false,"Condition":{"Op":"and","Conditions":[]},"Action":null},)"
      R"({"Name":"off","Disabled":true,"Condition":{"Op":"and","Conditions":[]},)"
      R"("Action":{"Actions":[["reject_any"]]}},)" +
      Rule("last", "[]", R"([["send_via_smart-host","matched"]])") + "]");
  auto m = Msg({"a@remote.example"});
  auto r = Run(*m);
  ASSERT_TRUE(r) << r.error().Text();
  // Both n1 and off carry reject_any, which would have blocked the single recipient and discarded
  // the message; false shows that neither took effect, and the smart host below shows that the
  // list was read to its end.
  EXPECT_FALSE(r->discard);
  EXPECT_EQ(r->smartHost, "matched");
}

// Who the message goes to after the rules: the queued recipients, or
// "discard".
TEST_F(OutgoingRules, PerRecipientDecisions) {
  // Sets the sender's counters to 3 internal and 5 external messages. A count action blocks once
  // the counter has reached the limit: external 5 against limit 5 discards while limit 6 lets
  // pass, internal 3 against "+3" discards while 4 lets pass, and limit 0 blocks at once.
  ASSERT_FALSE(mailStorage->IncDailySentMsgCount(ctx, "local.example", kSender, 3, 5));
  const Items two = {"a@remote.example", "member@local.example"};
  struct Case {
    std::string name;
    std::vector<std::string> rules;  // action lists, one rule each, all matching
    Items rcpts;
    // The recipients left over, sorted and joined by commas, or "discard" when nothing of the
    // message may be queued.
    std::string want;
  } cases[] = {
      {"reject_any then allow_any",
       {R"([["reject_any"]])", R"([["allow_any"]])"},
       two,
       "a@remote.example,member@local.example"},
      {"reject_external then allow_any",
       {R"([["reject_external"]])", R"([["allow_any"]])"},
       two,
       "member@local.example"},
      {"reject_external then allow_external",
       {R"([["reject_external"]])", R"([["allow_external"]])"},
       two,
       "a@remote.example,member@local.example"},
      {"other local domain is internal",
       {R"([["reject_external"]])"},
       {"x@other.example", "y@remote.example"},
       "x@other.example"},
      {"reject_any", {R"([["reject_any"]])"}, two, "discard"},
      {"allow before reject", {R"([["allow_any"]])", R"([["reject_any"]])"}, two, "discard"},
      {"reject_groups exact",
       {R"([["reject_groups","member@local.example"]])"},
       two,
       "a@remote.example"},
      {"reject_groups other case",
       {R"([["reject_groups","Member@Local.example"]])"},
       two,
       "a@remote.example,member@local.example"},
      {"allow_groups ignores its argument",
       {R"([["reject_groups","member@local.example"]])", R"([["allow_groups","nothing"]])"},
       two,
       "a@remote.example,member@local.example"},
      {"reject_in_group", {R"([["reject_in_group","staff"]])"}, two, "a@remote.example"},
      {"allow_in_group",
       {R"([["reject_in_group","staff"]])", R"([["allow_in_group"]])"},
       two,
       "a@remote.example,member@local.example"},
      {"count limit 0", {R"([["reject_internal_count","0"]])"}, two, "discard"},
      {"external count at the limit", {R"([["reject_external_count","5"]])"}, two, "discard"},
      {"external count below",
       {R"([["reject_external_count","6"]])"},
       two,
       "a@remote.example,member@local.example"},
      {"internal count at", {R"([["reject_internal_count","+3"]])"}, two, "discard"},
      {"internal count below",
       {R"([["reject_internal_count","4"]])"},
       two,
       "a@remote.example,member@local.example"},
      {"count reason not undone",
       {R"([["reject_internal_count","1"]])", R"([["allow_any"]])"},
       two,
       "discard"},
      {"copy_to beyond arrived",
       {R"([["copy_to","c@remote.example"]])"},
       {"a@remote.example"},
       "a@remote.example,c@remote.example"},
      {"copy_to twice",
       {R"([["copy_to","c@remote.example"],["copy_to","c@remote.example"]])"},
       {"a@remote.example"},
       "a@remote.example,c@remote.example,c@remote.example"},
      {"copy stays when an arrived one stays",
       {R"([["copy_to","c@remote.example"]])", R"([["reject_groups","a@remote.example"]])"},
       two,
       "c@remote.example,member@local.example"},
      {"copy goes when all arrived are blocked",
       {R"([["copy_to","c@remote.example"]])", R"([["reject_any"]])"},
       two,
       "discard"},
      {"decided on the arrived address",
       {R"([["transform_to_address","@remote.example => @local.example"]])",
        R"([["reject_external"]])"},
       two,
       "member@local.example"},
      {"the rewritten address is the one that stays",
       {R"([["transform_to_address","member@local.example => boss@remote.example"]])",
        R"([["reject_external"]])"},
       two,
       "boss@remote.example"},
  };
  for (const auto& c : cases) {
    std::string json;
    for (size_t i = 0; i < c.rules.size(); i++)
      json += (i ? "," : "") + Rule("r" + std::to_string(i), "[]", c.rules[i]);
    SetRules("[" + json + "]");
    auto m = Msg(c.rcpts);
    auto r = Run(*m);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_FALSE(r->response) << c.name;
    std::string got;
    if (r->discard) {
      got = "discard";
      EXPECT_EQ(m->Recipients, c.rcpts) << c.name << ": a discarded message is left as it was";
    } else {
      std::multiset<std::string> sorted(m->Recipients.begin(), m->Recipients.end());
      for (const auto& x : sorted) got += (got.empty() ? "" : ",") + x;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The failing action sits in the middle of three matching rules, so each case checks both that the
// error comes out and that the work already done by the first rule does not reach the message.
TEST_F(OutgoingRules, ActionFailuresEndTheEvaluation) {
  struct Case {
    std::string actions, want;
  } cases[] = {
      {R"([["reject_external_count","ten"]])", "strconv.ParseInt: parsing \"ten\": invalid syntax"},
      {R"([["reject_internal_count","99999999999999999999"]])",
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {R"([["reject_internal_count"]])", "no arguments"},
      {R"([["copy_to"]])", "no arguments"},
      {R"([["transform_from_address","(* => x"]])", "missing )"},
      {R"([["premoderation"]])", "no arguments"},
      {R"([["send_response"]])", "no arguments"},
      {R"([["add_text_to_end"]])", "no arguments"},
      {R"([["redirect","x@y"]])", "unknown rule action \"redirect\""},
  };
  // want is searched for as a part of the error text, so context around it is allowed. In the
  // number cases "ten" has no digits and 99999999999999999999 is above the largest 64-bit value,
  // 9223372036854775807; each has its own message.
  for (const auto& c : cases) {
    // The copy of the first rule runs, the failure ends everything after.
    SetRules("[" + Rule("a", "[]", R"([["copy_to","c@remote.example"]])") + "," +
             Rule("b", "[]", c.actions) + "," +
             Rule("c", "[]", R"([["send_via_smart-host","later"]])") + "]");
    auto m = Msg({"a@remote.example"});
    auto r = Run(*m);
    // This has to stop the test when the evaluation succeeds, since the next line reads the error,
    // which exists only on failure.
    ASSERT_FALSE(r) << c.actions;
    EXPECT_NE(Text(r.error()).find(c.want), std::string::npos)
        << c.actions << ": " << Text(r.error());
    EXPECT_EQ(m->Recipients, Items{"a@remote.example"});
  }
  // Counters of a sender without a mailbox cannot be read.
  SetRules("[" + Rule("a", "[]", R"([["reject_external_count","1"]])") + "]");
  auto m = Msg({"a@remote.example"}, kText, "nobody@local.example");
  EXPECT_FALSE(Run(*m));
  // A rule list of a domain without storage.
  auto other = Msg({"a@remote.example"});
  // Calls the function directly because Run is tied to local.example. The domain argument decides
  // whose rules are read, so the local sender of the message does not help.
  auto r = GlobalRulesProcess(ctx, "sid", "none.example", *other, "");
  ASSERT_FALSE(r);
  EXPECT_NE(Text(r.error()).find("no mailstorage for this domain"), std::string::npos);
}

TEST_F(OutgoingRules, TransformsApplyToTheMessage) {
  SetRules("[" +
           Rule("a", R"([["from","==","author@local.example"]])",
                R"([["transform_from_address_and_header","author@ => sales@"],)"
                R"(["transform_to_address_and_header","@remote.example => @partner.example"]])") +
           "," +
           // Conditions keep seeing the message as it arrived.
           Rule("b", R"([["from","==","author@local.example"],["header","to","=","remote"]])",
                R"([["copy_to","audit@local.example"]])") +
           "]");
  // Two separate To lines, one per recipient, to check that each is rewritten and that they are
  // neither merged nor reduced to the first.
  auto m = Msg({"a@remote.example", "b@remote.example"},
               "From: Author <author@local.example>\r\nTo: a@remote.example\r\n"
               "To: b@remote.example\r\nSubject: s\r\n\r\nbody\r\n");
  auto r = Run(*m);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->discard);
  EXPECT_EQ(m->SenderEmail, "sales@local.example");
  // Here the order matters and is compared directly: the arrived recipients come first, rewritten
  // in their places, and the copy is added at the end.
  EXPECT_EQ(m->Recipients,
            (Items{"a@partner.example", "b@partner.example", "audit@local.example"}));
  auto& h = m->Payload->GetHeader();
  EXPECT_EQ(h.Values("From"), Items{"sales@local.example"});
  EXPECT_EQ(h.Values("To"), (Items{"a@partner.example", "b@partner.example"}));
  EXPECT_EQ(h.Get("Subject"), "s");

  // A rewrite that changes nothing leaves the header alone.
  SetRules("[" +
           Rule("a", "[]",
                R"([["transform_from_address_and_header","nobody@ => x@"],)"
                R"(["transform_to_address_and_header","nobody@ => x@"]])") +
           "]");
  m = Msg({"a@remote.example"},
          "From: Author <author@local.example>\r\nTo: A <a@remote.example>"
          "\r\n\r\nbody\r\n");
  r = Run(*m);
  ASSERT_TRUE(r);
  EXPECT_EQ(m->Payload->GetHeader().Get("From"), "Author <author@local.example>");
  EXPECT_EQ(m->Payload->GetHeader().Get("To"), "A <a@remote.example>");
}

// Covers when a notice is made: after a block or a change of where the message goes, but not for a
// response alone, nor for one beside added text.
TEST_F(OutgoingRules, ResponseNotice) {
  // Every recipient blocked and a response: the notice goes to the sender.
  SetRules("[" + Rule("block", "[]", R"([["reject_any"],["send_response","Отказано"]])") + "]");
  auto m = Msg({"a@remote.example", "b@remote.example"});
  auto r = Run(*m);
  ASSERT_TRUE(r) << r.error().Text();
  // discard and response are independent of each other: the message is dropped while its notice
  // still has to be queued, so a caller must look at response before it gives up on a discarded
  // message.
  EXPECT_TRUE(r->discard);
  ASSERT_TRUE(r->response);
  EXPECT_EQ(r->response->SenderEmail, "delivery-daemon@local.example");
  EXPECT_EQ(r->response->Recipients, Items{kSender});
  EXPECT_EQ(r->response->IP, "127.0.0.1");
  // The name set as Srv.ServerName in SetUp.
  EXPECT_EQ(r->response->Helo, "mx.local.example");
  auto& nh = r->response->Payload->GetHeader();
  // The envelope sender of the notice is the delivery-daemon address of the domain, while its From
  // header shows the author; the two are meant to differ.
  EXPECT_EQ(nh.Get("From"), kSender);
  EXPECT_EQ(nh.Get("To"), "a@remote.example");
  auto text = r->response->Payload->GetDecodedText();
  ASSERT_TRUE(text);
  ASSERT_EQ(text->Texts.size(), 1u);
  EXPECT_EQ(text->Texts[0],
            "Отказано\n\nID письма: " + m->ID +
                "\nТема: Quarterly report\nОтправитель: author@local.example\nПолучатель: "
                "a@remote.example, b@remote.example\n");

  // A response from a rule that changes nothing and blocks nobody: none.
  SetRules("[" + Rule("quiet", "[]", R"([["send_response","x"],["add_text_to_end","x"]])") + "]");
  m = Msg({"a@remote.example"});
  r = Run(*m);
  ASSERT_TRUE(r);
  // Adding text to the body does not count as a change that calls for a notice; the copy_to below
  // does.
  EXPECT_FALSE(r->response);
  EXPECT_FALSE(r->discard);

  // A response with a copy: the message goes and so does the notice.
  SetRules("[" + Rule("copy", "[]", R"([["copy_to","c@remote.example"],["send_response","x"]])") +
           "]");
  m = Msg({"a@remote.example"});
  r = Run(*m);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->response);
  EXPECT_FALSE(r->discard);
}

// Two matching rules name a relay and the later one wins, so relay2.example is expected in the
// result. The result keeps the credentials because delivery needs them, whereas the log line must
// show only host and port.
TEST_F(OutgoingRules, SmartHostAndItsLogLine) {
  SetRules("[" + Rule("a", "[]", R"([["send_via_smart-host","u:first@relay1:25"]])") + "," +
           Rule("b", "[]", R"([["send_via_smart-host","user:s3cret@relay2.example:587"]])") + "]");
  // The checks below expect the log lines on standard output, so the journal target is changed
  // before the capture starts.
  common::journal::SetTargetType(1);
  ::testing::internal::CaptureStdout();
  auto m = Msg({"a@remote.example"});
  auto r = Run(*m);
  // Capture and journal target are both undone before the first ASSERT, so that a failing check
  // cannot leave them in place for the tests that follow.
  std::string out = ::testing::internal::GetCapturedStdout();
  common::journal::SetTargetType(0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->smartHost, "user:s3cret@relay2.example:587");
  EXPECT_EQ(r->moderatedMsgSender, "");
  EXPECT_NE(out.find("[SMTP session SID=sid] Applied outgoing rule: b. Message ID: " + m->ID),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[SMTP session SID=sid] Added smarthost from outgoing rules. Smarthost: "
                     "relay2.example:587, Message ID: " +
                     m->ID),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;

  // Exactly one "@" parts the credentials from the relay. With more of them the piece before the
  // first is read as the relay, so "user:pa@ss@relay:25" comes down to "user:pa", and as "pa" is
  // no port number only "user" is left.
  struct {
    std::string text, want;
  } forms[] = {{"relay", "relay"},
               {"u:p@relay:25", "relay:25"},
               {"u@relay", "relay"},
               {"a@b@c", "a"},
               {"user:pa@ss@relay:25", "user"},
               {"relay:x", "relay"},
               {"", ""}};
  for (const auto& c : forms) EXPECT_EQ(SmartHostForLog(c.text), c.want) << c.text;
}

// Two add-text actions on real messages: Python's email package reads the
// result, finds in every text part the text once where it belongs (the
// second action seeing the first one's text), every text part in UTF-8, and
// every other part byte for byte as it was.
TEST_F(OutgoingRules, AddTextOnRealMessages) {
  // The second rule looks in the body for "начало", the word the first rule puts there with a
  // capital letter. Body conditions thus see text added by earlier rules, unlike conditions on
  // sender and header, which keep to the message as it arrived.
  SetRules(
      "[" + Rule("start", "[]", R"([["add_text_to_start","<b>Начало &amp; вступление</b>"]])") +
      "," + Rule("end", R"([["body","=","начало"]])", R"([["add_text_to_end","<i>Конец</i>"]])") +
      "]");
  namespace fs = std::filesystem;
  fs::path corpus = fs::path(ORVO_SOURCE_DIR) / "internal/common/rawmessage/testdata";
  testsupport::TempDir dir;
  std::vector<std::pair<std::string, std::string>> messages;
  for (const char* name :
       {"alternative_qp_base64.eml", "koi8r_8bit.eml", "windows1251_qp.eml", "swaks_attach.eml",
        "nested_mixed.eml", "gb2312_base64.eml", "barelf_multipart.eml", "headers_folded.eml"}) {
    // Binary mode keeps line ends and 8-bit bytes as they are in the file; the later comparison
    // with the .orig copy depends on that.
    std::ifstream in(corpus / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    messages.emplace_back(name, ss.str());
  }
  // HTML without an <html> tag has no place to insert markup at, so the texts are expected in
  // their plain form, without <b> and <i>, in front of and behind the content.
  messages.emplace_back("html_without_tag.eml",
                        "From: a@local.example\r\nContent-Type: text/html; charset=utf-8\r\n"
                        "\r\n<p>Hello</p>");
  // Checks two things together: the texts go directly inside the <html> element, the first even
  // before <head>, and a windows-1251 part has to come out in UTF-8 with its old letters intact.
  messages.emplace_back("html_with_head.eml",
                        "From: a@local.example\r\nContent-Type: text/html; charset=windows-1251\r\n"
                        "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                        "<html><head><title>=CF</title></head><body>=CF=F0=E8=E2=E5=F2</body>"
                        "</html>\r\n");
  // The body does not end in a line break and none is put in: the end text is expected directly
  // behind the last word, as "last lineКонец".
  messages.emplace_back("plain_no_line_end.eml",
                        "From: a@local.example\r\nContent-Type: text/plain\r\n\r\nlast line");
  std::string paths;
  for (const auto& [name, text] : messages) {
    auto m = Msg({"a@remote.example"}, text);
    auto r = Run(*m);
    ASSERT_TRUE(r) << name << ": " << r.error().Text();
    // The script gets only the path of the changed message and finds the untouched one by adding
    // ".orig", so the two names have to stay in step.
    testsupport::WriteFile(dir.path() / (name + ".orig"), text);
    testsupport::WriteFile(dir.path() / name, m->Payload->GetFullPayload());
    paths += (dir.path() / name).string() + "\n";
  }
  // For each message the script rebuilds the wanted text from the original part, decoded from its
  // old charset into UTF-8, and compares it with line ends levelled. Parts that are not direct
  // text parts, and attachments, must keep their decoded bytes and type. A missing charset is
  // accepted only while the text is pure ASCII. Paths arrive on standard input and are split at
  // white space, so the temporary directory must have none in its name.
  std::string got = testsupport::RunPython(R"(
import sys, email
from email import policy

START_HTML = '<b>Начало &amp; вступление</b>\r\n'.encode()
START_PLAIN = 'Начало &amp; вступление\r\n'.encode()
END_HTML = '<i>Конец</i>\r\n'.encode()
END_PLAIN = 'Конец\r\n'.encode()

def expected(ctype, t):
    if ctype == 'text/html' and len(t) > 6 and b'<html>' in t:
        i = t.index(b'<html>') + 6
        t = t[:i] + START_HTML + t[i:]
    else:
        t = START_PLAIN + t
    if ctype == 'text/html' and len(t) > 7 and b'</html>' in t:
        i = t.index(b'</html>')
        t = t[:i] + END_HTML + t[i:]
    else:
        t = t + END_PLAIN
    return t

def lf(b):
    return b.replace(b'\r\n', b'\n')

def leaves(msg):
    # Text parts that the rules change: the body of a single-part message
    # and the direct parts of a multipart one; everything else stays.
    if not msg.is_multipart():
        return [(msg, True)]
    out = []
    for part in msg.get_payload():
        if part.is_multipart():
            out += [(p, False) for p in part.walk() if not p.is_multipart()]
        else:
            text = part.get_content_maintype() == 'text' and \
                'attachment' not in part.get('Content-Disposition', '')
            out.append((part, text))
    return out

for path in sys.stdin.read().split():
    name = path.rsplit('/', 1)[-1]
    new = email.message_from_bytes(open(path, 'rb').read(), policy=policy.compat32)
    old = email.message_from_bytes(open(path + '.orig', 'rb').read(), policy=policy.compat32)
    problems = []
    for p in new.walk():
        if p.defects:
            problems.append('defects %r' % p.defects)
    a, b = leaves(old), leaves(new)
    if len(a) != len(b):
        problems.append('parts %d -> %d' % (len(a), len(b)))
    texts = 0
    for (po, change), (pn, _) in zip(a, b):
        raw_old = po.get_payload(decode=True)
        raw_new = pn.get_payload(decode=True)
        if not change:
            if raw_old != raw_new or po.get_content_type() != pn.get_content_type():
                problems.append('changed: ' + po.get_content_type())
            continue
        texts += 1
        cs_old = po.get_content_charset() or 'us-ascii'
        cs_new = pn.get_content_charset()
        if cs_new not in ('utf-8', None) or (cs_new is None and not raw_new.isascii()):
            problems.append('charset %s' % cs_new)
        want = expected(po.get_content_type(), raw_old.decode(cs_old).encode())
        if lf(raw_new) != lf(want):
            problems.append('text %r, want %r' % (raw_new, want))
    print(name, texts, 'OK' if not problems else problems)
)",
                                           paths);
  // One line per message in the order they were added; the number counts the text parts that were
  // expected to change. It guards against a pass in which no part was looked at.
  EXPECT_EQ(got,
            "alternative_qp_base64.eml 2 OK\n"
            "koi8r_8bit.eml 1 OK\n"
            "windows1251_qp.eml 1 OK\n"
            "swaks_attach.eml 1 OK\n"
            "nested_mixed.eml 0 OK\n"  // its texts are in a nested multipart: not entered
            "gb2312_base64.eml 1 OK\n"
            "barelf_multipart.eml 2 OK\n"
            "headers_folded.eml 1 OK\n"
            "html_without_tag.eml 1 OK\n"
            "html_with_head.eml 1 OK\n"
            "plain_no_line_end.eml 1 OK\n");
}

// Holding a message overrides everything else the matching rule does, while for a released message
// the same rule runs again with premoderation passed over and the other actions in force.
TEST_F(OutgoingRules, PremoderationHoldsAndReleases) {
  SetRules("[" +
           Rule("mod", "[]",
                R"([["transform_from_address","author@ => other@"],["copy_to","c@remote.example"],)"
                R"(["premoderation","boss@local.example"],["send_via_smart-host","relay"]])") +
           "]");
  auto m = Msg({"a@remote.example", "b@remote.example"});
  auto r = Run(*m);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->discard);
  EXPECT_EQ(r->smartHost, "");
  EXPECT_EQ(m->Recipients, Items{"boss@local.example"});
  EXPECT_EQ(m->SenderEmail, kSender);
  // moderatedMsgSender has two meanings: a decimal number above zero for a held message, the
  // author's address for a released one. stoll throws on an address, so this line also proves
  // which of the two it is.
  std::int64_t number = std::stoll(r->moderatedMsgSender);
  EXPECT_GT(number, 0);
  EXPECT_EQ(f.plugin->GetModeratedMsg(ctx, number).value(), kSender);

  // The moderator's release: not held again, the author is the sender.
  m = Msg({"x@remote.example"}, kText, "boss@local.example");
  r = Run(*m, kSender);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->moderatedMsgSender, kSender);
  EXPECT_EQ(r->smartHost, "relay");
  EXPECT_EQ(m->SenderEmail, "other@local.example");
  EXPECT_EQ(m->Recipients, (Items{"x@remote.example", "c@remote.example"}));

  // No notice for a release, even with a response and a block.
  SetRules("[" + Rule("n", "[]", R"([["reject_any"],["send_response","x"]])") + "]");
  m = Msg({"x@remote.example"}, kText, "boss@local.example");
  r = Run(*m, kSender);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->discard);
  EXPECT_FALSE(r->response);
}

// Goes through the whole submission and looks at the queue itself, one row per recipient. The
// table is emptied between the parts, so each check sees only the rows of the last submission.
TEST_F(OutgoingRules, ProcessAndSendMessage) {
  SetRules("[" +
           Rule("all", "[]",
                R"([["send_via_smart-host","u:p@relay:25"],["copy_to","c@remote.example"]])") +
           "]");
  // A sender of a domain without storage: queued as it is, no rules read.
  auto m = Msg({"a@remote.example"}, kText, "someone@remote.example");
  // The envelope sender decides: its domain has no storage here, so the rules saved for
  // local.example play no part and the row carries neither copy nor smart host.
  ASSERT_FALSE(ProcessAndSendMessage(ctx, *m));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rcpt, "a@remote.example");
  // Meta is compared as the exact text the database returns, spaces and order of keys included, so
  // a new field in Meta changes each of these expectations.
  EXPECT_EQ(rows[0].meta, R"({"SmartHost": "", "IsCalendarSender": false, )"
                          R"("ModeratedMsgSender": "", "OriginalRecipients": null})");

  // A local sender: the rules run and the rows carry their results.
  f.Run(ctx, "delete from smtp_queue");
  m = Msg({"a@remote.example"});
  ASSERT_FALSE(ProcessAndSendMessage(ctx, *m));
  rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].rcpt, "a@remote.example");
  EXPECT_EQ(rows[1].rcpt, "c@remote.example");
  // The smart host belongs to the message and not to a recipient, so the added copy carries it as
  // well.
  for (const auto& row : rows)
    EXPECT_EQ(row.meta, R"({"SmartHost": "u:p@relay:25", "IsCalendarSender": false, )"
                        R"("ModeratedMsgSender": "", "OriginalRecipients": null})");

  // Held: one row to the moderator with the number.
  f.Run(ctx, "delete from smtp_queue");
  SetRules("[" + Rule("mod", "[]", R"([["premoderation","boss@local.example"]])") + "]");
  m = Msg({"a@remote.example"});
  ASSERT_FALSE(ProcessAndSendMessage(ctx, *m));
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rcpt, "boss@local.example");
  EXPECT_EQ(rows[0].sender, kSender);
  // The number is given out by the store and cannot be known beforehand, so it is taken from the
  // message, where ProcessAndSendMessage has put it; this also checks that message and row agree.
  EXPECT_EQ(rows[0].meta,
            R"({"SmartHost": "", "IsCalendarSender": false, "ModeratedMsgSender": ")" +
                m->Meta->ModeratedMsgSender + R"(", "OriginalRecipients": null})");
  EXPECT_GT(std::stoll(m->Meta->ModeratedMsgSender), 0);

  // All blocked with a response: only the notice, to the sender.
  f.Run(ctx, "delete from smtp_queue");
  SetRules("[" + Rule("block", "[]", R"([["reject_any"],["send_response","no"]])") + "]");
  m = Msg({"a@remote.example"});
  // A message dropped by the rules is no failure: the call reports success although only the
  // notice was queued.
  ASSERT_FALSE(ProcessAndSendMessage(ctx, *m));
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].rcpt, kSender);
  EXPECT_EQ(rows[0].sender, "delivery-daemon@local.example");

  // A failing evaluation queues nothing and says why.
  f.Run(ctx, "delete from smtp_queue");
  SetRules("[" + Rule("bad", "[]", R"([["reject_external_count","x"]])") + "]");
  m = Msg({"a@remote.example"});
  // True means that an error came back, as the limit "x" is no number.
  EXPECT_TRUE(ProcessAndSendMessage(ctx, *m));
  EXPECT_TRUE(Rows().empty());
}

}  // namespace
}  // namespace orvo::engines::mail::extensions::rules::outgoing_rules

namespace orvo::engines::mail::extensions::rules::outgoing_rules {
namespace {

// Adds the line end and the empty line that close a header, so the texts passed in must end
// without a line break. With an empty text the result is a header without fields.
common::rawmessage::Header HeaderOf(const std::string& text) {
  types::Payload p;
  EXPECT_FALSE(p.WriteAll(text + "\r\n\r\n"));
  return p.GetHeader();
}

// The whole road of a held message: held with its number, tagged for the
// moderator, released by the moderator alone, delivered under its author.
TEST_F(OutgoingRules, PremoderationRoad) {
  SetRules("[" +
           Rule("mod", R"([["from","==","author@local.example"]])",
                R"([["premoderation","Boss@local.example"]])") +
           "]");
  auto m = Msg({"a@remote.example"},
               "From: Author <author@local.example>\r\n"
               "Subject: Budget\r\n\r\nbody\r\n");
  auto r = Run(*m);
  ASSERT_TRUE(r) << r.error().Text();
  const std::string number = r->moderatedMsgSender;
  // Must stop the test on failure, as everything below builds its tag and its look-ups from this
  // number.
  ASSERT_GT(std::stoll(number), 0);
  EXPECT_EQ(m->Recipients, Items{"Boss@local.example"});

  // The moderator's copy carries the tag.
  std::string held = "From: Author <author@local.example>\r\nSubject: Budget";
  // The header is passed without a line break at its end and comes back the same way. The tag is
  // appended to the Subject after a blank, and the From line stays as it is for the moderator.
  std::string tagged = TransformModeratedMsgHeaders(number, held);
  EXPECT_EQ(tagged, "From: Author <author@local.example>\r\nSubject: Budget [ORVO-MODERATION-ID: " +
                        number + "]");

  // Sent on by the moderator (any letter case of the address): a release.
  std::string subject = "Subject: Fwd: Budget [ORVO-MODERATION-ID: " + number + "]";
  auto rel = TryGetModeratedMsgSender(ctx, HeaderOf(subject), "boss@Local.Example");
  ASSERT_TRUE(rel) << rel.error().Text();
  EXPECT_EQ(rel->number, std::stoll(number));
  EXPECT_EQ(rel->sender, kSender);
  // The same tag from anyone else is an ordinary message.
  rel = TryGetModeratedMsgSender(ctx, HeaderOf(subject), "member@local.example");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->number, 0);

  // The release runs the rules with the author: not held again.
  auto fwd = Msg({"x@remote.example"}, "From: boss@local.example\r\n" + subject + "\r\n\r\nb\r\n",
                 "boss@local.example");
  r = Run(*fwd, kSender);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->moderatedMsgSender, kSender);
  EXPECT_EQ(fwd->Recipients, Items{"x@remote.example"});
  EXPECT_EQ(fwd->SenderEmail, kSender);
  // Delivered: the tag is cut and the author is in From.
  EXPECT_EQ(TransformModeratedMsgHeaders(
                kSender, "From: boss@local.example\r\nTo: x@remote.example\r\n" + subject),
            "From: author@local.example\r\nTo: x@remote.example\r\nSubject: Fwd: Budget");

  // Once the receiver has removed the number, the copy sent again is no
  // release: an ordinary message of the moderator.
  ASSERT_FALSE(f.plugin->DeleteModeratedMsg(ctx, std::stoll(number)));
  // The tag is still well formed, only the store no longer knows the number. An unknown number
  // gives 0, in contrast to a store that cannot be reached, which gives an error.
  rel = TryGetModeratedMsgSender(ctx, HeaderOf(subject), "boss@local.example");
  ASSERT_TRUE(rel) << rel.error().Text();
  EXPECT_EQ(rel->number, 0);

  // A held sender stored without a moderator is released by nobody.
  auto old = f.plugin->AddModeratedMsgSender(ctx, kSender).value();
  rel = TryGetModeratedMsgSender(
      ctx, HeaderOf(fmt::format("Subject: x [ORVO-MODERATION-ID: {}]", old)), "");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->number, 0);

  // A store that cannot be reached is an error.
  plugins::smtpqueue::Queue.store(nullptr);
  EXPECT_FALSE(TryGetModeratedMsgSender(ctx, HeaderOf(subject), "boss@local.example"));
  // Without a tag the store is not asked.
  EXPECT_EQ(TryGetModeratedMsgSender(ctx, HeaderOf("Subject: Budget"), "x").value().number, 0);
}

// Splits tags into those refused by their form alone and those looked up in the store. With no
// queue open the two are easy to tell apart: a refused tag gives number 0, a look-up gives an
// error.
TEST(Premoderation, TagsInTheSubject) {
  auto ctx = common::Context::Background();
  // None of these reach the store: no queue is open, so a look-up would fail.
  plugins::smtpqueue::Queue.store(nullptr);
  // Refused in turn are a missing or empty Subject, no tag, text behind the tag, number 0, a
  // letter after the digits, no digits, no blank after the colon and a second closing bracket.
  for (const char* subject :
       {"", "Subject: ", "Subject: Budget", "Subject: x [ORVO-MODERATION-ID: 12] more",
        "Subject: x [ORVO-MODERATION-ID: 0]", "Subject: x [ORVO-MODERATION-ID: 1x]",
        "Subject: x [ORVO-MODERATION-ID: ]", "Subject: x [ORVO-MODERATION-ID:12]",
        "Subject: x [ORVO-MODERATION-ID: 12]]"}) {
    auto r = TryGetModeratedMsgSender(ctx, HeaderOf(subject), "m@x");
    ASSERT_TRUE(r) << subject;
    EXPECT_EQ(r->number, 0) << subject;
  }
  // A lower-case tag closing the Subject is read (and reaches the store).
  EXPECT_FALSE(TryGetModeratedMsgSender(ctx, HeaderOf("Subject: x [orvo-moderation-id: 12]"), "m"));
  // The closing bracket may be missing: this tag also gets as far as the store, so the look-up
  // fails here.
  EXPECT_FALSE(TryGetModeratedMsgSender(ctx, HeaderOf("Subject: x [ORVO-MODERATION-ID: 12"), "m"));

  // The value alone selects the treatment. An empty one changes nothing; "7", a number above zero,
  // tags the first Subject behind its folded lines, or adds a Subject in front when there is none;
  // anything else is taken as an author. "0" is no valid number and therefore ends up in From.
  // With an author, a header whose Subject is missing or empty is left entirely as it is, From
  // included.
  struct Case {
    std::string value, header, want;
  } cases[] = {
      {"", "Subject: a\r\nFrom: b", "Subject: a\r\nFrom: b"},
      {"7", "From: b\r\nSubject: a\r\n folded\r\nSubject: second",
       "From: b\r\nSubject: a\r\n folded [ORVO-MODERATION-ID: 7]\r\nSubject: second"},
      {"7", "From: b", "Subject: [ORVO-MODERATION-ID: 7]\r\nFrom: b"},
      {"a@x", "From: B <b@x>\r\nSubject: s [ORVO-MODERATION-ID: 7]", "From: a@x\r\nSubject: s"},
      // A lower-case tag is not cut; From is replaced all the same.
      {"a@x", "From: b@x\r\nSubject: s [orvo-moderation-id: 7]",
       "From: a@x\r\nSubject: s [orvo-moderation-id: 7]"},
      {"a@x", "From: b@x\r\nSubject: ", "From: b@x\r\nSubject: "},
      {"a@x", "From: b@x", "From: b@x"},
      {"0", "From: b@x\r\nSubject: s", "From: 0\r\nSubject: s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TransformModeratedMsgHeaders(c.value, c.header), c.want) << c.value << c.header;
}

// Shows how lenient the reading is: parts that do not fit are left out and no error is raised.
// "relay.example:smtp" gives port 0, credentials that are not exactly "user:password" are dropped,
// as in "u:p:q@relay", and of "a@b@c:1" only "a" remains as host. An empty host as in "u:p@" still
// yields a relay; only an empty text yields none.
TEST(SmartHost, Forms) {
  struct Case {
    std::string text;
    std::optional<types::SmartHost> want;
  } cases[] = {
      {"", std::nullopt},
      {"relay.example", types::SmartHost{"relay.example", 0, "", ""}},
      {"relay.example:587", types::SmartHost{"relay.example", 587, "", ""}},
      {"user:pw@relay.example:587", types::SmartHost{"relay.example", 587, "user", "pw"}},
      {"user@relay.example:25", types::SmartHost{"relay.example", 25, "", ""}},
      {"relay.example:smtp", types::SmartHost{"relay.example", 0, "", ""}},
      {"u:p:q@relay", types::SmartHost{"relay", 0, "", ""}},
      {"a@b@c:1", types::SmartHost{"a", 0, "", ""}},
      {"u:p@", types::SmartHost{"", 0, "u", "p"}},
  };
  for (const auto& c : cases) {
    auto got = TryGetSmartHost(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // Reached with no value only when none was wanted, since the ASSERT above has compared the
    // two; the fields can be read only after this check.
    if (!got) continue;
    EXPECT_EQ(got->Host, c.want->Host) << c.text;
    EXPECT_EQ(got->Port, c.want->Port) << c.text;
    EXPECT_EQ(got->User, c.want->User) << c.text;
    EXPECT_EQ(got->Pass, c.want->Pass) << c.text;
  }
}

}  // namespace
}  // namespace orvo::engines::mail::extensions::rules::outgoing_rules
