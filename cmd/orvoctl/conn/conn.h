// The control utility's client of the control service.
#pragma once

#include <chrono>
#include <memory>

#include <grpcpp/grpcpp.h>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "proto/ctl.grpc.pb.h"

namespace orvo::cmd::orvoctl::conn {

using Client = std::shared_ptr<::ctl::CTL::StubInterface>;

// A client for 127.0.0.1 at the INI ctlPort of the context's Global. Nothing
// is sent before the first call.
orvo::Result<Client> Connect(const orvo::common::Context& ctx);

// How long one call may take: a server that accepts and never answers must
// not hang the utility. Loopback answers, the dump included, take far less.
inline constexpr std::chrono::seconds kCallTimeout{10};

// The client stored in the root context.
Client GetConn(const orvo::common::Context& ctx);

// A failed call as an error, in the form gRPC users know:
// "rpc error: code = Unavailable desc = ...".
orvo::Error StatusError(const grpc::Status& st);

}  // namespace orvo::cmd::orvoctl::conn
