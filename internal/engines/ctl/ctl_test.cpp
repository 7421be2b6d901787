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

namespace orvo::engines::ctl {
namespace {

namespace json = boost::json;

// A port nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Whether a TCP connection to ip:port is accepted.
bool Connects(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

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
  stub.UnaryCall(&cc, method, grpc::StubOptions(), &req, &resp,
                 [&](grpc::Status st) { done.set_value(st); });
  grpc::Status st = done.get_future().get();
  if (answer && st.ok()) {
    std::vector<grpc::Slice> slices;
    resp.Dump(&slices);
    answer->clear();
    for (auto& s : slices) answer->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return st;
}

class CtlEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    port = FreePort();
    config::Ini.WEB.CtlPort = port;
    config::Cfg.Version = "1.2.3-test";
    std::tie(ctx, cancel) = common::WithCancel(common::Context::Background());
  }
  void TearDown() override {
    cancel();
    engine.WaitExit();
  }
  int port = 0;
  common::Context ctx = common::Context::Background();
  common::CancelFunc cancel;
  Engine engine;
};

TEST_F(CtlEngine, AnswersVersionAndDomainsAsJson) {
  ASSERT_FALSE(engine.Load(ctx));
  auto stub = ::ctl::CTL::NewStub(Channel(port));

  grpc::ClientContext c1;
  ::ctl::Response resp;
  ASSERT_TRUE(stub->Version(&c1, google::protobuf::Empty(), &resp).ok());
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

// Requests are limited to 100 MiB, far above gRPC's own 4 MiB. The request
// carries an unknown field, which the empty message skips.
TEST_F(CtlEngine, MessagesUpTo100MiB) {
  ASSERT_FALSE(engine.Load(ctx));
  auto ch = Channel(port);
  auto request = [](size_t payload) {
    std::string body;
    body.push_back(static_cast<char>((2 << 3) | 2));  // field 2, length-delimited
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
  ASSERT_TRUE(RawCall(ch, "/ctl.CTL/Version", request(50 << 20), &answer).ok());
  auto st = RawCall(ch, "/ctl.CTL/Version", request(kMaxMessageSize));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

// The service has no authentication: it must not be reachable from any
// other address of the machine.
TEST_F(CtlEngine, ListensOnLoopbackOnly) {
  ASSERT_FALSE(engine.Load(ctx));
  EXPECT_TRUE(Connects("127.0.0.1", port));
  ifaddrs* ifs = nullptr;
  ASSERT_EQ(::getifaddrs(&ifs), 0);
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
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
  EXPECT_EQ(stub->Version(&c2, google::protobuf::Empty(), &resp).error_code(),
            grpc::StatusCode::UNAVAILABLE);

  // The port is free again for the next pass.
  auto [ctx2, cancel2] = common::WithCancel(common::Context::Background());
  Engine next;
  ASSERT_FALSE(next.Load(ctx2));
  grpc::ClientContext c3;
  auto stub2 = ::ctl::CTL::NewStub(Channel(port));
  EXPECT_TRUE(stub2->Version(&c3, google::protobuf::Empty(), &resp).ok());
  cancel2();
  next.WaitExit();
}

}  // namespace
}  // namespace orvo::engines::ctl
