#include "internal/engines/ctl/ctl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "cmd/orvoctl/ctl_structs/ctl_structs.h"
#include "cmd/orvoctl/settings/settings.h"
#include "config/ini.h"
#include "config/sys.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/ctl/structs/structs.h"
#include "internal/engines/ctl/tools/tools.h"

namespace orvo::engines::ctl {

namespace {

namespace trace = orvo::common::trace;
namespace journal = orvo::common::journal;
namespace cs = orvo::cmd::orvoctl::ctl_structs;

// The one address the service ever listens on: it has no authentication.
constexpr const char* kListenIP = "127.0.0.1";

// An errno text as the system's other tools write it ("address already in use").
std::string ErrnoText(int e) {
  std::string t = std::strerror(e);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// Binds the address once ourselves before gRPC does: gRPC only says that it
// failed, while an administrator needs to know why (mostly a port in use).
orvo::Error CheckBind(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return trace::Errorf("listen tcp {}:{}: socket: {}", ip, port, ErrnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  int bindErr = errno;
  ::close(fd);
  if (rc != 0) return trace::Errorf("listen tcp {}:{}: bind: {}", ip, port, ErrnoText(bindErr));
  return {};
}

// A failed answer: the full traced text goes to standard output in debug
// mode, and the caller gets the error's text with the transport's status.
grpc::Status Failed(const orvo::Error& err) {
  if (journal::DebugOn()) fmt::print("[DEBUG] {}\n", err.Text());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Text());
}

template <class T>
grpc::Status Answer(const T& rec, ::ctl::Response* resp) {
  if (auto err = tools::ToResponse(rec, resp)) return Failed(trace::Trace(err));
  return grpc::Status::OK;
}

std::string ServerVersion() {
  std::shared_lock lock(config::CfgMx);
  return config::Cfg.Version;
}

}  // namespace

grpc::Status rpcHandler::Version(grpc::ServerContext*, const google::protobuf::Empty*,
                                 ::ctl::Response* resp) {
  return Answer(cs::Version{.Version = ServerVersion()}, resp);
}

grpc::Status rpcHandler::DomainList(grpc::ServerContext*, const google::protobuf::Empty*,
                                    ::ctl::Response* resp) {
  return Answer(cs::DomainList{.Domains = orvo::cmd::orvoctl::settings::LocalDomains()}, resp);
}

grpc::Status rpcHandler::DumpConfig(grpc::ServerContext*, const google::protobuf::Empty*,
                                    ::ctl::Response* resp) {
  namespace collect = orvo::cmd::orvoctl::settings;
  // Plugins are asked under the pass context: the call's may be gone while
  // a plugin still works for the pass.
  orvo::common::Context ctx = getCtx();
  structs::Config conf;
  conf.ServerVersion = ServerVersion();
  conf.General = collect::GeneralSettings();
  // All or nothing: the first failing collector fails the call.
  orvo::Error err = collect::GetSettingsDbSettings(ctx, conf);
  if (!err) err = collect::GetMailStorageSettings(conf);
  if (!err) err = collect::GetUserDbSettings(conf);
  if (err) return Failed(trace::Trace(err));
  collect::EmptyPasswords(conf);
  return Answer(conf, resp);
}

Engine::~Engine() { stop(); }

orvo::Error Engine::Load(const orvo::common::Context& ctx) {
  const int port = static_cast<int>(config::Ini.WEB.CtlPort);
  handler = std::make_unique<rpcHandler>([ctx] { return ctx; });

  if (auto err = CheckBind(kListenIP, port)) return trace::Trace(err);
  const std::string addr = fmt::format("{}:{}", kListenIP, port);
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxMessageSize);
  builder.SetMaxSendMessageSize(kMaxMessageSize);
  // gRPC shares ports between listeners by default; a second server on a
  // port in use must fail instead of splitting the calls with the first.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound = 0;
  builder.AddListeningPort(addr, grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(handler.get());
  server = builder.BuildAndStart();
  if (!server || bound == 0) {
    server.reset();
    return trace::Errorf("listen tcp {}: cannot start the rpc server", addr);
  }

  auto [serveCtx, cancel] = orvo::common::WithCancel(ctx);
  stop = cancel;
  active.Go([this, port](std::function<void()> done) {
    journal::SystemInfo(fmt::format("rpc server started at {}", port));
    server->Wait();
    done();
  });
  // The end of the pass stops the server at once: open connections are
  // closed and calls in progress are not waited for.
  active.Go([this, serveCtx](std::function<void()> done) {
    serveCtx.Wait();
    server->Shutdown(std::chrono::system_clock::now());
    journal::SystemInfo("rpc server stopped successfully");
    done();
  });
  return {};
}

void Engine::WaitExit() { active.WaitExit(); }

}  // namespace orvo::engines::ctl
