// The control service: a gRPC server on the loopback address that answers
// the control utility with the configuration dump, the version and the local
// mail domains, each as one JSON document.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "internal/common/context.h"
#include "internal/engines/engine.h"
#include "proto/ctl.grpc.pb.h"

namespace orvo::engines::ctl {

// Answers of up to 100 MiB: a dump of many domains is large.
inline constexpr int kMaxMessageSize = 104857600;
// Every method's request is empty: more than this is not a request of ours,
// and accepting 100 MiB per call would let a burst of calls hold gigabytes.
inline constexpr int kMaxRequestSize = 1024;
// Open connections at most; the control utility makes one per call. More
// are closed as soon as they are accepted.
inline constexpr int kMaxConnections = 64;
// A connection without a call in progress is closed after this long.
inline constexpr int kIdleConnectionMs = 10000;

// The implementation of the service. Plugin calls run under the pass
// context, not the call's, so that a dump sees the plugins of the pass.
class rpcHandler final : public ::ctl::CTL::Service {
 public:
  explicit rpcHandler(std::function<orvo::common::Context()> getCtx) : getCtx(std::move(getCtx)) {}

  grpc::Status DumpConfig(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                          ::ctl::Response* resp) override;
  grpc::Status Version(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                       ::ctl::Response* resp) override;
  grpc::Status DomainList(grpc::ServerContext* ctx, const google::protobuf::Empty* req,
                          ::ctl::Response* resp) override;

 private:
  std::function<orvo::common::Context()> getCtx;
};

class Engine final : public engines::Engine {
 public:
  ~Engine() override;
  // Listens on 127.0.0.1 at the INI ctlPort; fails when the port cannot be
  // bound, and the pass then runs without the control service.
  orvo::Error Load(const orvo::common::Context& ctx) override;
  void WaitExit() override;

 private:
  // Accepts on the listener and hands each connection to the server until
  // stopped; an error only when accepting itself fails.
  orvo::Error AcceptLoop();

  orvo::common::CancelFunc stop;
  std::unique_ptr<rpcHandler> handler;
  std::unique_ptr<grpc::Server> server;
  int listenFd = -1;
  // Written once to end the accept loop.
  int wakeFd = -1;
  // No connection is handed to the server once it is being shut down.
  std::mutex handOver;
  bool stopping = false;
  // Serving and its watcher; declared last so that they end first.
  ActiveTasks active;
};

}  // namespace orvo::engines::ctl
