/*
 * Tests the settings tree through its public functions: defaults, encoding, decoding, transactions
 * and the parsed address rules. The fixture installs a new tree before each test, because S is
 * global and would carry values over. The expected default document is a file under testdata,
 * compared as whole text and also used as the list of keys. Several tests count change tokens with
 * DrainTokens, so each count covers what was sent since the previous drain.
 */
#include "internal/settings_v2/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/settings.h"
#include "internal/settings_v2/base/test_plugins.h"

namespace sv = orvo::settings_v2;
namespace jc = orvo::common::jsoncodec;
namespace utils = orvo::settings_v2::utils;

namespace {

using orvo::settings_v2::base::testing::DrainTokens;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads the tree without a lock, which fits only while the test is its sole user. A failed
// encoding is recorded and yields an empty text, so the caller's comparison fails as well.
std::string Document() {
  auto doc = sv::EncodeDocument(*sv::S.get());
  EXPECT_TRUE(doc.has_value());
  return doc.value_or("");
}

class SettingsTree : public sv::base::testing::WithRecordPlugins {
 protected:
  void SetUp() override {
    WithRecordPlugins::SetUp();
    // Comes after the base SetUp and leaves a tree of zero values; a test that needs defaults
    // loads them itself.
    sv::Init();
  }
};

TEST_F(SettingsTree, DefaultDocument) {
  sv::LoadDefaultSettings("/opt/orvo/data");
  // Every default is written in a single transaction, hence one token and not one for each key.
  EXPECT_EQ(DrainTokens(), 1u);
  // Comparing the text, not parsed values, also fixes the group order and the indentation.
  EXPECT_EQ(Document(),
            ReadFile(ORVO_SOURCE_DIR "/internal/settings_v2/testdata/default_document.json"));
}

// Every key of the document, as "Group.Sub.Key", with the JSON kind of its value.
void KeyPaths(const jc::json::value& v, const std::string& at, std::vector<std::string>& out) {
  // Arrays and empty objects are listed as keys in their own right. The queue holder is not
  // entered, because its content depends on the plugin record and is an empty object in a new
  // tree.
  if (!v.is_object() || v.as_object().empty() || at == "System.SmtpQueue") {
    out.push_back(at + " " + std::string(to_string(v.kind())));
    return;
  }
  for (const auto& kv : v.as_object())
    KeyPaths(kv.value(), at.empty() ? std::string(kv.key()) : at + "." + std::string(kv.key()),
             out);
}

TEST_F(SettingsTree, NewTreeHoldsEveryKeyWithZeroValues) {
  auto empty = jc::Parse(Document()).value();
  auto golden =
      jc::Parse(ReadFile(ORVO_SOURCE_DIR "/internal/settings_v2/testdata/default_document.json"))
          .value();
  std::vector<std::string> emptyKeys, goldenKeys;
  KeyPaths(empty, "", emptyKeys);
  KeyPaths(golden, "", goldenKeys);
  // The order and the JSON kind of each value are compared too, so a moved key or a changed type
  // fails here.
  EXPECT_EQ(emptyKeys, goldenKeys);
  // The fixed count catches a key that disappears from both the tree and the testdata file; adding
  // a setting means raising it.
  EXPECT_EQ(emptyKeys.size(), 76u);
  // Zero values: empty texts, 0, false, [] and {} for the queue holder.
  std::function<void(const jc::json::value&)> zero = [&](const jc::json::value& v) {
    switch (v.kind()) {
      case jc::json::kind::string:
        EXPECT_EQ(v.get_string(), "");
        break;
      case jc::json::kind::int64:
        EXPECT_EQ(v.get_int64(), 0);
        break;
      case jc::json::kind::bool_:
        EXPECT_FALSE(v.get_bool());
        break;
      case jc::json::kind::array:
        EXPECT_TRUE(v.get_array().empty());
        break;
      case jc::json::kind::object:
        for (const auto& kv : v.get_object()) zero(kv.value());
        break;
      // A null, a floating-point number or an unsigned integer ends here, since no leaf of a new
      // tree should encode as one.
      default:
        ADD_FAILURE() << "unexpected " << jc::Serialize(v).value();
    }
  };
  zero(empty);
  EXPECT_EQ(sv::S->System.SmtpQueue.GetQueue(), nullptr);
}

TEST_F(SettingsTree, DocumentDecoding) {
  struct Case {
    const char* name;
    const char* doc;
    const char* err;  // empty: success
    std::string serverName;
    std::int64_t imapMaxClients;
    std::int64_t lmtpPort;
  };
  // mail.example.com, 1000 and 24 are the defaults of ServerName, IMAP.MaxClients and LMTP.Port,
  // so a row that expects them says the document left that key alone.
  const Case cases[] = {
      {"absent keys keep their values", R"({"Srv":{"ServerName":"a"}})", "", "a", 1000, 24},
      {"unknown keys ignored", R"({"Old":{"X":1},"IMAP":{"Extra":[],"MaxClients":10}})", "",
       "mail.example.com", 10, 24},
      {"keys matched without regard to case", R"({"imap":{"maxclients":11},"Lmtp":{"PORT":25}})",
       "", "mail.example.com", 11, 25},
      {"null in place of a group fails before anything is read",
       R"({"Srv":{"ServerName":"n"},"IMAP":null})",
       "json: cannot unmarshal null into Go struct field Settings.IMAP of type imap.IMAP",
       "mail.example.com", 1000, 24},
      {"null in place of a leaf fails the same way",
       R"({"LMTP":{"Port":99},"Srv":{"ServerName":null}})",
       "json: cannot unmarshal null into Go struct field Srv.Srv.ServerName of type string",
       "mail.example.com", 1000, 24},
      {"null in a nested group",
       R"({"Auth":{"Security":{"BanTimeMinutes":null}},"LMTP":{"Port":9}})",
       "json: cannot unmarshal null into Go struct field Security.Auth.Security.BanTimeMinutes of "
       "type int64",
       "mail.example.com", 1000, 24},
      {"null matched without regard to case", R"({"srv":null})",
       "json: cannot unmarshal null into Go struct field Settings.Srv of type srv.Srv",
       "mail.example.com", 1000, 24},
      {"a type error stops: keys before it applied, after it not",
       R"({"Srv":{"ServerName":"b"},"IMAP":{"MaxClients":"many"},"LMTP":{"Port":99}})",
       "json: cannot unmarshal string into Go struct field IMAP.IMAP.MaxClients of type int64", "b",
       1000, 24},
      {"a syntax error changes nothing", R"({"Srv":{"ServerName":"c"})",
       "unexpected end of JSON input", "mail.example.com", 1000, 24},
  };
  for (const auto& c : cases) {
    // Each row needs its own tree, because a decoding that fails on a type error leaves the keys
    // before it applied.
    sv::Init();
    sv::LoadDefaultSettings("/opt/orvo/data");
    auto err = sv::DecodeDocument(c.doc, *sv::S.get());
    EXPECT_EQ(err.Text(), c.err) << c.name;
    EXPECT_EQ(sv::S->Srv.ServerName.Get(), c.serverName) << c.name;
    EXPECT_EQ(sv::S->IMAP.MaxClients.Get(), c.imapMaxClients) << c.name;
    EXPECT_EQ(sv::S->LMTP.Port.Get(), c.lmtpPort) << c.name;
    // No row names this key, so it must still hold its default of 30.
    EXPECT_EQ(sv::S->Srv.MsgSizeLimit.Get(), 30) << c.name;
  }
  // Only the defaults signalled; decoding sends no token.
  EXPECT_EQ(DrainTokens(), std::size(cases));
}

TEST(SettingsDocument, OnlyADocumentWithoutSettingsIsEmpty) {
  for (const char* doc : {"{}", " { } ", "null"}) EXPECT_TRUE(sv::IsEmptyDocument(doc)) << doc;
  // One group key is enough to make a document non-empty, even when its value is null or an empty
  // object.
  for (const char* doc :
       {R"({"Srv":{"ServerName":""}})", R"({"Srv":null})", R"({"Srv":{}})", "[]", "{", ""})
    EXPECT_FALSE(sv::IsEmptyDocument(doc)) << doc;
}

TEST_F(SettingsTree, StoredDocumentRoundTrip) {
  const char* stored = R"({
    "Srv": {"ServerName": "mx.a.org", "MsgSizeLimit": 10},
    "IMAP": {"MaxClients": 10},
    "System": {
      "UserDBProviders": [{"PluginName": "pgsqlUserDB", "SourceID": "s1", "MailDomain": "a.org", "Pass": "p1"}],
      "MailStorages": [{"PluginName": "pgStorage", "Domain": "a.org", "Pass": "p2"}],
      "SmtpQueue": {"PluginName": "pgsqlSmtpQueue", "Host": "q", "Pass": "p3"}
    },
    "AddressRules": {"Rules": "[]"}
  })";
  // The document goes into a tree of zero values, with no defaults loaded first; that is why keys
  // it lacks read as 0 below.
  ASSERT_FALSE(sv::DecodeDocument(stored, *sv::S.get()));
  // A set server name keeps every value, also where it differs from the
  // default; keys the document lacks stay at their zero values.
  EXPECT_EQ(sv::S->IMAP.MaxClients.Get(), 10);
  EXPECT_EQ(sv::S->SMTP.MaxClients.Get(), 0);
  auto st = std::dynamic_pointer_cast<orvo::plugins::mailstorage::StorageParams>(
      sv::S->System.MailStorages.GetStorage("a.org"));
  ASSERT_NE(st, nullptr);
  // The stored record has no MaxConn, so the 40 does not come from the document.
  EXPECT_EQ(st->MaxConn, 40);
  EXPECT_TRUE(sv::S->System.UserDBProviders.HasSourceID("s1"));

  // Written and read again, the document is the same.
  std::string first = Document();
  sv::Init();
  // The comparison is with the first encoding and not with the stored text, because encoding
  // writes every key, including those the stored text left out.
  ASSERT_FALSE(sv::DecodeDocument(first, *sv::S.get()));
  EXPECT_EQ(Document(), first);

  // An empty server name brings the defaults: the holders are emptied, the
  // address rules stay.
  sv::S->Srv.ServerName.Set("");
  // LoadDefaultSettings does not look at the server name itself; deciding when to call it is up to
  // the caller.
  sv::LoadDefaultSettings("/opt/orvo/data");
  EXPECT_TRUE(sv::S->System.MailStorages.GetStorages().empty());
  EXPECT_TRUE(sv::S->System.UserDBProviders.GetUserDBs().empty());
  EXPECT_EQ(sv::S->System.SmtpQueue.GetQueue(), nullptr);
  EXPECT_EQ(sv::S->AddressRules.Rules.Get(), "[]");
  EXPECT_EQ(sv::S->IMAP.MaxClients.Get(), 1000);
}

TEST_F(SettingsTree, CertificatePathsBesideTheDataDir) {
  struct Case {
    const char* dataDir;
    const char* cert;
  };
  // Worked through for ./a//b/../c: the dot and the empty part are dropped, b is removed by the
  // first double dot and c by the one that leads to certs, which leaves a/certs/cert.pem.
  for (auto c :
       {Case{"/opt/orvo/data", "/opt/orvo/certs/cert.pem"},
        Case{"/var/lib/mail", "/var/lib/certs/cert.pem"}, Case{"", "../certs/cert.pem"},
        Case{"/", "/certs/cert.pem"}, Case{"data/", "certs/cert.pem"},
        Case{"./a//b/../c", "a/certs/cert.pem"}, Case{"a/../..", "../../certs/cert.pem"}}) {
    sv::LoadDefaultSettings(c.dataDir);
    EXPECT_EQ(sv::S->TransportEnc.SslCert.Get(), c.cert) << c.dataDir;
    // Only the certificate paths are cleaned; VarDir keeps dataDir exactly as given.
    EXPECT_EQ(sv::S->Srv.VarDir.Get(), c.dataDir);
  }
  // The tree still holds the last row, so this is the key path for a/../.. as dataDir.
  EXPECT_EQ(sv::S->TransportEnc.SslKey.Get(), "../../certs/key.pem");
}

TEST_F(SettingsTree, Transactions) {
  sv::WithTx([&] {
    sv::S->IMAP.MaxClients.TxSet(5);
    sv::S->SMTP.Access.FullAllowedHosts.TxAppend({"10.0.0.1"});
    // Inside the transaction the old value must be read with TxGet, since a locked read would wait
    // for the lock this thread holds.
    sv::S->Log.ConnOpenClose.TxSet(!sv::S->Log.ConnOpenClose.TxGet());
  });
  EXPECT_EQ(DrainTokens(), 1u);
  // An empty transaction sends a token too: WithTx does not check whether any leaf changed.
  sv::WithTx([] {});
  EXPECT_EQ(DrainTokens(), 1u);

  EXPECT_THROW(sv::WithTx([&] {
                 sv::S->IMAP.MaxClients.TxSet(6);
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  // The throw leaves before the token is sent, although MaxClients has already been set to 6.
  EXPECT_EQ(DrainTokens(), 0u);
  // The lock is free again and the change made before the throw stays.
  ASSERT_TRUE(utils::Tx.TryWrite([](utils::TxState&) {}));
  EXPECT_EQ(sv::S->IMAP.MaxClients.Get(), 6);
  // The first transaction turned the new tree's false into true, and the failed one did not touch
  // it.
  EXPECT_TRUE(sv::S->Log.ConnOpenClose.Get());
}

TEST_F(SettingsTree, AddressRules) {
  struct Case {
    const char* text;
    std::size_t rules;
    bool fails;
  };
  // The null Condition and Action are accepted because the rules text is decoded by Unmarshal
  // alone, without the null check that settings documents go through.
  for (auto c : {Case{"", 0, false}, Case{"[]", 0, false}, Case{"not json", 0, true},
                 Case{R"([{"Name":"r","Disabled":true,"Condition":null,"Action":null}])", 1, false},
                 Case{R"([{"Name":5}])", 0, true}}) {
    // Set is used here because no transaction is open; inside WithTx it would have to be TxSet.
    sv::S->AddressRules.Rules.Set(c.text);
    auto rules = sv::GetParsedAddressGlobalRules();
    EXPECT_EQ(!rules.has_value(), c.fails) << c.text;
    if (rules) {
      EXPECT_EQ(rules->size(), c.rules) << c.text;
    }
  }
}

}  // namespace
