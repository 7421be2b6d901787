/*
 * Builds the stub for calling the control service, fetches it back from a context and turns failed
 * gRPC statuses into errors. Connect needs the Global already in the context it is given; GetConn
 * finds a client only if one was stored there under kConnKey, which Connect leaves to its caller.
 */
#include "cmd/orvoctl/conn/conn.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "cmd/orvoctl/common/common.h"
#include "internal/common/trace/trace.h"

namespace orvo::cmd::orvoctl::conn {

namespace trace = orvo::common::trace;

namespace {

// The same limit as the server's: a dump may be large.
constexpr int kMaxMessageSize = 104857600;

// The table is indexed by the numeric status code, so its order must follow the gRPC enum: 14
// gives "Unavailable". A negative code wraps to a huge size_t and gets "Unknown", like one above
// 16.
std::string_view CodeName(grpc::StatusCode code) {
  static constexpr std::array<std::string_view, 17> names = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto i = static_cast<size_t>(code);
  return i < names.size() ? names[i] : std::string_view("Unknown");
}

}  // namespace

orvo::Result<Client> Connect(const orvo::common::Context& ctx) {
  auto global = common::GetGlobal(ctx);
  if (!global) return orvo::Fail(trace::Error("no configuration in the context"));
  const std::string target = fmt::format("{}:{}", "127.0.0.1", global->Ini.WEB.CtlPort);
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  args.SetMaxSendMessageSize(kMaxMessageSize);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!channel) return orvo::Fail(trace::Errorf("invalid target {}", target));
  return Client(::ctl::CTL::NewStub(channel));
}

Client GetConn(const orvo::common::Context& ctx) {
  // A context without the key yields a null client, not an error.
  return ctx.ValueAs<Client>(common::kConnKey).value_or(nullptr);
}

orvo::Error StatusError(const grpc::Status& st) {
  return trace::Errorf("rpc error: code = {} desc = {}", CodeName(st.error_code()),
                       st.error_message());
}

}  // namespace orvo::cmd::orvoctl::conn
