// The control utility's client of the control service.
#pragma once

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

// The client stored in the root context.
Client GetConn(const orvo::common::Context& ctx);

// A failed call as an error, in the form gRPC users know:
// "rpc error: code = Unavailable desc = ...".
orvo::Error StatusError(const grpc::Status& st);

}  // namespace orvo::cmd::orvoctl::conn
