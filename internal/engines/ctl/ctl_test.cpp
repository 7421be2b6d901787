/*
 * Runs the control engine on a local port and calls it as a gRPC client, through the generated
 * stub for ordinary requests and through raw bytes for requests the stub does not build. The
 * fixture sets the port and the version in the global configuration, while each test calls Load
 * itself, so it can fill the settings tree first. Teardown cancels the context and only then waits
 * for the engine. The dump tests write to the global settings tree, so a derived fixture
 * initialises it before and after each of them.
 */
#include "internal/engines/ctl/ctl.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "config/ini.h"
#include "config/sys.h"
#include "internal/plugins/mailstorage/settings.h"
#include "internal/plugins/smtpqueue/settings.h"
#include "internal/plugins/userdb/settings.h"
#include "internal/settings_v2/settings.h"
#include "tests/testsupport/net.h"

namespace orvo::engines::ctl {
namespace {

namespace json = boost::json;

using testsupport::FreePort;

// Whether a TCP connection to ip:port is accepted.
bool Connects(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  // A completed TCP handshake is enough; no byte is sent, so true does not yet mean that gRPC
  // answers.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

// Limits of -1 mean unlimited to gRPC. A large answer is then not refused by the client, whose
// default receive limit is 4 MiB, and a RESOURCE_EXHAUSTED status in a test is not the client's
// own limit at work.
std::shared_ptr<grpc::Channel> Channel(int port) {
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// A raw call of any method with any request bytes.
grpc::Status RawCall(const std::shared_ptr<grpc::Channel>& ch, const std::string& method,
                     const std::string& body, std::string* answer = nullptr) {
  grpc::GenericStub stub(ch);
  grpc::ClientContext cc;
  grpc::Slice slice(body);
  grpc::ByteBuffer req(&slice, 1), resp;
  std::promise<grpc::Status> done;
  // The call is asynchronous and works on cc, req and resp, so the function has to wait for the
  // callback before these locals go out of scope.
  stub.UnaryCall(&cc, method, grpc::StubOptions(), &req, &resp,
                 [&](grpc::Status st) { done.set_value(st); });
  grpc::Status st = done.get_future().get();
  // After a failed call the caller's string keeps its old content.
  if (answer && st.ok()) {
    std::vector<grpc::Slice> slices;
    resp.Dump(&slices);
    answer->clear();
    // The reply may be split over several slices. Joined, they are the serialized Response
    // message, so the JSON text has protobuf framing bytes in front of it.
    for (auto& s : slices) answer->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return st;
}

class CtlEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    port = FreePort();
    // The port reaches the engine through this global, not through Load, so it must be set before
    // a test calls Load.
    config::Ini.WEB.CtlPort = port;
    config::Cfg.Write([](config::systemConfig& c) { c.Version = "1.2.3-test"; });
    std::tie(ctx, cancel) = common::WithCancel(common::Context::Background());
  }
  void TearDown() override {
    // The order matters: WaitExit blocks until the engine's tasks have ended, and cancelling is
    // what ends them. Both calls also run after a test that has already made them, as
    // CancelStopsServing does.
    cancel();
    engine.WaitExit();
  }
  int port = 0;
  // A placeholder until SetUp ties in the context that cancel can end.
  common::Context ctx = common::Context::Background();
  common::CancelFunc cancel;
  Engine engine;
};

TEST_F(CtlEngine, AnswersVersionAndDomainsAsJson) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that Load succeeded.
  ASSERT_FALSE(engine.Load(ctx));
  auto stub = ::ctl::CTL::NewStub(Channel(port));

  // A ClientContext serves a single call, so each call gets a new one.
  grpc::ClientContext c1;
  ::ctl::Response resp;
  ASSERT_TRUE(stub->Version(&c1, google::protobuf::Empty(), &resp).ok());
  // Compared as parsed JSON, so spacing does not matter; the domain list below is compared as
  // exact text.
  EXPECT_EQ(json::parse(resp.data()), json::parse(R"({"version":"1.2.3-test"})"));

  // Without a settings database there are no local domains: an empty
  // array, never null.
  grpc::ClientContext c2;
  ASSERT_TRUE(stub->DomainList(&c2, google::protobuf::Empty(), &resp).ok());
  EXPECT_EQ(resp.data(), R"({"domains":[]})");
}

TEST_F(CtlEngine, UnknownMethodIsUnimplemented) {
  ASSERT_FALSE(engine.Load(ctx));
  auto st = RawCall(Channel(port), "/ctl.CTL/Restart", "");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// Every request is empty, so a request may be small: one with an unknown
// field the empty message skips is still taken, a larger one is refused
// without taking the connection down. (Answers may reach 100 MiB.)
TEST_F(CtlEngine, RequestsAreBoundedToWhatTheMethodsNeed) {
  ASSERT_FALSE(engine.Load(ctx));
  auto ch = Channel(port);
  // Builds a message of one unknown field with payload bytes in it. The whole request is a little
  // longer than payload: for 100 it is 0x12, 0x64 and a hundred 'x', 102 bytes in all.
  auto request = [](size_t payload) {
    std::string body;
    body.push_back(static_cast<char>((2 << 3) | 2));  // field 2, length-delimited
    // Seven bits go into each byte, lowest first, and the high bit says that more follow: 300
    // would give 0xAC 0x02. The exit is inside the loop because a length of 0 still needs one
    // byte.
    for (size_t n = payload;; n >>= 7) {              // varint length
      if (n < 0x80) {
        body.push_back(static_cast<char>(n));
        break;
      }
      body.push_back(static_cast<char>((n & 0x7f) | 0x80));
    }
    body.append(payload, 'x');
    return body;
  };
  std::string answer;
  ASSERT_TRUE(RawCall(ch, "/ctl.CTL/Version", request(100), &answer).ok());
  // A payload of exactly kMaxRequestSize is already over the limit, because the tag and length
  // bytes come on top. The second size, 50 MiB, is far beyond it.
  for (std::string method : {"/ctl.CTL/Version", "/ctl.CTL/DomainList", "/ctl.CTL/DumpConfig"})
    for (size_t size : {size_t(kMaxRequestSize), size_t(50) << 20})
      EXPECT_EQ(RawCall(ch, method, request(size)).error_code(),
                grpc::StatusCode::RESOURCE_EXHAUSTED)
          << method << " " << size;
  // Uses the same channel as the refused calls, to show that the client can go on calling after
  // them.
  EXPECT_TRUE(RawCall(ch, "/ctl.CTL/Version", "", &answer).ok());
  // A search instead of a comparison, since the raw answer still carries its protobuf framing.
  EXPECT_NE(answer.find("1.2.3-test"), std::string::npos);
}

// The service has no authentication: it must not be reachable from any
// other address of the machine.
TEST_F(CtlEngine, ListensOnLoopbackOnly) {
  ASSERT_FALSE(engine.Load(ctx));
  EXPECT_TRUE(Connects("127.0.0.1", port));
  ifaddrs* ifs = nullptr;
  ASSERT_EQ(::getifaddrs(&ifs), 0);
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr. Other families are skipped because
    // Connects takes IPv4 text only.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    std::string ip = buf;
    if (ip.rfind("127.", 0) == 0) continue;
    EXPECT_FALSE(Connects(ip, port)) << ip;
  }
  ::freeifaddrs(ifs);
  // Another loopback address is another address too.
  EXPECT_FALSE(Connects("127.0.0.2", port));
}

TEST_F(CtlEngine, PortInUseFailsLoad) {
  ASSERT_FALSE(engine.Load(ctx));
  // Takes its port from the same global as the first engine, which is still listening there.
  Engine second;
  orvo::Error err = second.Load(ctx);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("address already in use"), std::string::npos) << err.Text();
  second.WaitExit();  // returns at once: it never started
}

// The end of the pass closes open connections at once and WaitExit returns.
TEST_F(CtlEngine, CancelStopsServing) {
  ASSERT_FALSE(engine.Load(ctx));
  auto stub = ::ctl::CTL::NewStub(Channel(port));
  grpc::ClientContext c1;
  ::ctl::Response resp;
  ASSERT_TRUE(stub->Version(&c1, google::protobuf::Empty(), &resp).ok());

  cancel();
  engine.WaitExit();
  EXPECT_FALSE(Connects("127.0.0.1", port));
  grpc::ClientContext c2;
  // The old stub's connection is gone. A call that does not ask to wait for readiness fails with
  // UNAVAILABLE instead of blocking until a server returns.
  EXPECT_EQ(stub->Version(&c2, google::protobuf::Empty(), &resp).error_code(),
            grpc::StatusCode::UNAVAILABLE);

  // The port is free again for the next pass.
  auto [ctx2, cancel2] = common::WithCancel(common::Context::Background());
  // Needs a context of its own, because the fixture's stays cancelled.
  Engine next;
  ASSERT_FALSE(next.Load(ctx2));
  grpc::ClientContext c3;
  auto stub2 = ::ctl::CTL::NewStub(Channel(port));
  EXPECT_TRUE(stub2->Version(&c3, google::protobuf::Empty(), &resp).ok());
  // TearDown knows only the fixture's engine, so this one must be stopped here.
  cancel2();
  next.WaitExit();
}

// Fetches the configuration dump over a new channel and parses it. The ASSERT macros need a
// function returning void, so a failed call is recorded with EXPECT and the parsing is still
// attempted.
json::value Dump(int port) {
  auto stub = ::ctl::CTL::NewStub(Channel(port));
  grpc::ClientContext cc;
  ::ctl::Response resp;
  auto st = stub->DumpConfig(&cc, google::protobuf::Empty(), &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  return json::parse(resp.data());
}

// Keeps the plugins that one test adds to the global settings tree out of the next test.
class CtlDump : public CtlEngine {
 protected:
  void SetUp() override {
    CtlEngine::SetUp();
    settings_v2::Init();
  }
  void TearDown() override {
    // The engine stops first, so that no call is reading the tree while it is initialised again.
    CtlEngine::TearDown();
    settings_v2::Init();
  }
};

TEST_F(CtlDump, WithoutPluginsInUse) {
  ASSERT_FALSE(engine.Load(ctx));
  json::value dump = Dump(port);
  std::vector<std::string> keys;
  for (auto& kv : dump.as_object()) keys.emplace_back(kv.key());
  // Boost.JSON objects keep insertion order, so this checks the order of the keys as well as their
  // names. The SettingsDatabase field is written as "SettingsDb".
  EXPECT_EQ(keys, (std::vector<std::string>{"ServerVersion", "General", "SettingsDb",
                                            "MailStorages", "UserDatabases", "SMTPQueue"}));
  EXPECT_EQ(dump.at("ServerVersion"), "1.2.3-test");
  // With no plugin in the tree there is no plugin password to empty, so General must equal the
  // tree's own encoding.
  EXPECT_EQ(dump.at("General"), json::parse(*settings_v2::EncodeDocument(*settings_v2::S.get())));
  // A part without plugins is null, not an empty array.
  for (const char* k : {"SettingsDb", "MailStorages", "UserDatabases", "SMTPQueue"})
    EXPECT_TRUE(dump.at(k).is_null()) << k;
}

// The holders hand out the live objects: the dump must empty the passwords
// of copies, or the next store would wipe them from the settings database.
TEST_F(CtlDump, PasswordsEmptiedInTheDumpOnly) {
  namespace ms = plugins::mailstorage;
  namespace ud = plugins::userdb;
  auto storage = std::make_shared<ms::StorageParams>();
  storage->PluginName = "pgStorage";
  storage->PluginDesc = "PostgreSQL mail storage v2";
  storage->Domain = "b.test";
  // Each password in this test contains the word "secret", so that one text search over the
  // finished dump can find a leak anywhere in it.
  storage->Pass = "storage-secret";
  storage->SmartHost = std::make_shared<types::SmartHost>();
  storage->SmartHost->Host = "relay";
  storage->SmartHost->Pass = "relay-secret";
  storage->MultiStorageConnects.emplace_back().Pass = "extra-secret";
  auto second = std::make_shared<ms::StorageParams>();
  second->PluginName = "pgStorage";
  second->Domain = "a.test";
  // A provider of a user directory, added to the tree under its source.
  auto provider = [](auto rec, const char* plugin, const char* sid, const char* domain,
                     const char* name) {
    rec->PluginName = plugin;
    rec->SourceID = sid;
    rec->MailDomain = domain;
    rec->Name = name;
    settings_v2::S->System.UserDBProviders.Append(sid, rec);
    return rec;
  };
  // Added as zeta, alpha, only. Sorting by name alone would give alpha, only, zeta; the expected
  // order by domain and then name is only, alpha, zeta, so neither shortcut passes.
  auto pg = provider(std::make_shared<ud::ConnParams>(), "pgsqlUserDB", "s1", "b.test", "zeta");
  pg->Pass = "pg-secret";
  auto ldap =
      provider(std::make_shared<ud::LdapConnectionParams>(), "ldapUserDB", "s2", "b.test", "alpha");
  ldap->ConnectPassword = "ldap-secret";
  provider(std::make_shared<ud::ConnParams>(), "", "s3", "a.test", "only");
  auto queue = std::make_shared<plugins::smtpqueue::ConnParams>();
  queue->PluginName = "pgsqlSmtpQueue";
  queue->Pass = "queue-secret";
  // b.test goes in before a.test, so settings order differs from alphabetical order and the checks
  // can tell them apart.
  settings_v2::S->System.MailStorages.Append("b.test", storage);
  settings_v2::S->System.MailStorages.Append("a.test", second);
  // Queue settings alone show up under General only; the SMTPQueue part also needs an open queue
  // plugin.
  settings_v2::S->System.SmtpQueue.SetQueue(queue);
  // Taken with the passwords still in place, for comparison after the dump.
  const std::string before = *settings_v2::EncodeDocument(*settings_v2::S.get());

  ASSERT_FALSE(engine.Load(ctx));
  json::value dump = Dump(port);

  const json::value& sys = dump.at("General").at("System");
  const json::value& st = sys.at("MailStorages").at(0);
  EXPECT_EQ(st.at("Pass"), "");
  EXPECT_EQ(st.at("SmartHost").at("Pass"), "");
  EXPECT_EQ(st.at("SmartHost").at("Host"), "relay");
  EXPECT_EQ(st.at("MultiStorageConnects").at(0).at("Pass"), "");
  // General keeps settings order, so index 0 is zeta here, while the sorted UserDatabases list has
  // it last.
  EXPECT_EQ(sys.at("UserDBProviders").at(0).at("Pass"), "");
  EXPECT_EQ(sys.at("UserDBProviders").at(1).at("ConnectPassword"), "");
  EXPECT_EQ(sys.at("SmtpQueue").at("Pass"), "");

  // Storages in settings order; user directories by domain, then by name.
  const json::array& storages = dump.at("MailStorages").as_array();
  ASSERT_EQ(storages.size(), 2u);
  EXPECT_EQ(storages[0].at("MailDomain"), "b.test");
  EXPECT_EQ(storages[0].at("Name"), "pgStorage");
  EXPECT_EQ(storages[0].at("Description"), "PostgreSQL mail storage v2");
  // The two copies are emptied separately and must still come out the same.
  EXPECT_EQ(storages[0].at("Config"), st);
  EXPECT_EQ(storages[1].at("MailDomain"), "a.test");
  const json::array& udbs = dump.at("UserDatabases").as_array();
  ASSERT_EQ(udbs.size(), 3u);
  EXPECT_EQ(udbs[0].at("Name"), "only");
  EXPECT_EQ(udbs[1].at("Name"), "alpha");
  EXPECT_EQ(udbs[1].at("Config").at("ConnectPassword"), "");
  EXPECT_EQ(udbs[2].at("Name"), "zeta");
  EXPECT_EQ(udbs[2].at("PluginName"), "pgsqlUserDB");
  EXPECT_EQ(udbs[2].at("Config").at("Pass"), "");
  // No plugin name: no key for it.
  EXPECT_FALSE(udbs[0].as_object().contains("PluginName"));
  EXPECT_EQ(udbs[0].at("MailDomain"), "a.test");
  // The queue plugin is not open in this pass.
  EXPECT_TRUE(dump.at("SMTPQueue").is_null());
  EXPECT_EQ(json::serialize(dump).find("secret"), std::string::npos) << dump;

  // The live tree keeps every password.
  EXPECT_EQ(storage->Pass, "storage-secret");
  EXPECT_EQ(storage->SmartHost->Pass, "relay-secret");
  EXPECT_EQ(storage->MultiStorageConnects[0].Pass, "extra-secret");
  EXPECT_EQ(pg->Pass, "pg-secret");
  EXPECT_EQ(ldap->ConnectPassword, "ldap-secret");
  EXPECT_EQ(queue->Pass, "queue-secret");
  // Comparing the whole document also catches a change to a field that is not checked by name
  // above.
  EXPECT_EQ(*settings_v2::EncodeDocument(*settings_v2::S.get()), before);

  // And the domains of the storages, in settings order.
  grpc::ClientContext cc;
  ::ctl::Response resp;
  ASSERT_TRUE(
      ::ctl::CTL::NewStub(Channel(port))->DomainList(&cc, google::protobuf::Empty(), &resp).ok());
  EXPECT_EQ(resp.data(), R"({"domains":["b.test","a.test"]})");
}

}  // namespace
}  // namespace orvo::engines::ctl
