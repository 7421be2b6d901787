#include "internal/engines/ctl/ctl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include <fmt/format.h>
#include <grpcpp/server_posix.h>

#include "config/ini.h"
#include "config/sys.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/ctl/settings/settings.h"
#include "internal/engines/ctl/structs/structs.h"
#include "internal/engines/ctl/tools/tools.h"

namespace orvo::engines::ctl {

namespace {

namespace trace = orvo::common::trace;
namespace journal = orvo::common::journal;

// The one address the service ever listens on: it has no authentication.
constexpr const char* kListenIP = "127.0.0.1";

// An errno text as the system's other tools write it ("address already in use").
std::string ErrnoText(int e) {
  std::string t = std::strerror(e);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// The listening socket on ip:port. The service accepts its connections
// itself: gRPC's own accept loop stops for good once the process runs out of
// descriptors, and it knows no limit on connections.
Result<int> Listen(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return Fail(trace::Errorf("listen tcp {}:{}: socket: {}", ip, port, ErrnoText(errno)));
  int one = 1;
  std::ignore = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(trace::Errorf("listen tcp {}:{}: bind: {}", ip, port, ErrnoText(e)));
  }
  return fd;
}

// The connections handed to gRPC, which closes them without telling: one
// is still open while its descriptor names the same socket (inode) as when
// it was accepted.
class OpenConns {
 public:
  void Add(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) conns_.push_back({fd, st.st_ino});
  }
  int Count() {
    std::erase_if(conns_, [](const Conn& c) {
      struct stat st {};
      return ::fstat(c.fd, &st) != 0 || st.st_ino != c.ino;
    });
    return static_cast<int>(conns_.size());
  }

 private:
  struct Conn {
    int fd;
    ino_t ino;
  };
  std::vector<Conn> conns_;
};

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
  return config::Cfg.Read([](const config::systemConfig& c) { return c.Version; });
}

}  // namespace

grpc::Status rpcHandler::Version(grpc::ServerContext*, const google::protobuf::Empty*,
                                 ::ctl::Response* resp) {
  return Answer(structs::Version{.Version = ServerVersion()}, resp);
}

grpc::Status rpcHandler::DomainList(grpc::ServerContext*, const google::protobuf::Empty*,
                                    ::ctl::Response* resp) {
  return Answer(structs::DomainList{.Domains = settings::LocalDomains()}, resp);
}

grpc::Status rpcHandler::DumpConfig(grpc::ServerContext*, const google::protobuf::Empty*,
                                    ::ctl::Response* resp) {
  namespace collect = settings;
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
  if (!err) err = collect::GetQueueSettings(ctx, conf);
  if (err) return Failed(trace::Trace(err));
  collect::EmptyPasswords(conf);
  return Answer(conf, resp);
}

Engine::~Engine() {
  stop();
  // The tasks use both descriptors until they end.
  active.WaitExit();
  if (listenFd >= 0) ::close(listenFd);
  if (wakeFd >= 0) ::close(wakeFd);
}

orvo::Error Engine::AcceptLoop() {
  OpenConns conns;
  // Out of descriptors (or memory), the pending connection stays in the
  // backlog; accepting resumes as soon as some are free again.
  constexpr int kRetryMs = 100;
  int waitMs = -1;
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, waitMs);
    if (n < 0 && errno != EINTR) return trace::Errorf("poll: {}", ErrnoText(errno));
    if (fds[1].revents) return {};
    waitMs = -1;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        waitMs = kRetryMs;
        // Without a wait the listener, still readable, would spin.
        pollfd wake{wakeFd, POLLIN, 0};
        if (::poll(&wake, 1, kRetryMs) > 0) return {};
        continue;
      }
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO ||
          e == EPERM)
        continue;
      return trace::Errorf("accept: {}", ErrnoText(e));
    }
    if (conns.Count() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    std::lock_guard lk(handOver);
    if (stopping) {
      ::close(fd);
      return {};
    }
    conns.Add(fd);
    grpc::AddInsecureChannelFromFd(server.get(), fd);
  }
}

orvo::Error Engine::Load(const orvo::common::Context& ctx) {
  const int port = static_cast<int>(config::Ini.WEB.CtlPort);
  handler = std::make_unique<rpcHandler>([ctx] { return ctx; });

  auto fd = Listen(kListenIP, port);
  if (!fd) return trace::Trace(fd.error());
  listenFd = *fd;
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return trace::Errorf("eventfd: {}", ErrnoText(errno));

  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxRequestSize);
  builder.SetMaxSendMessageSize(kMaxMessageSize);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, kIdleConnectionMs);
  builder.RegisterService(handler.get());
  server = builder.BuildAndStart();
  if (!server)
    return trace::Errorf("listen tcp {}:{}: cannot start the rpc server", kListenIP, port);

  auto [serveCtx, cancel] = orvo::common::WithCancel(ctx);
  stop = cancel;
  auto failed = std::make_shared<std::atomic<bool>>(false);
  active.Go([this, port, cancel, failed](std::function<void()> done) {
    journal::SystemInfo(fmt::format("rpc server started at {}", port));
    orvo::Error err = AcceptLoop();
    // The port is free for the next pass as soon as serving ends.
    ::close(listenFd);
    listenFd = -1;
    if (err) {
      failed->store(true);
      journal::SystemError(fmt::format("rpc server exited with error: {}", err.Text()));
    }
    // Ends the watcher too when accepting failed on its own.
    cancel();
    done();
  });
  // The end of the pass stops the server at once: open connections are
  // closed and calls in progress are not waited for.
  active.Go([this, serveCtx, failed](std::function<void()> done) {
    serveCtx.Wait();
    {
      std::lock_guard lk(handOver);
      stopping = true;
    }
    std::uint64_t one = 1;
    std::ignore = ::write(wakeFd, &one, sizeof(one));
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
    if (!failed->load()) journal::SystemInfo("rpc server stopped successfully");
    done();
  });
  return {};
}
void Engine::WaitExit() { active.WaitExit(); }

}  // namespace orvo::engines::ctl
