/*
 * Runs the control utility's commands as remote calls and prints their answers. Each command
 * passes a stub method and an empty record to Call, which takes the client from the context, makes
 * the request and decodes the response into the record. The command then prints it as YAML or
 * plain text. A failure at any step ends the command, and its error is returned with a trace
 * added.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/orvoctl/app/app.h"
#include "cmd/orvoctl/common/common.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/ctl/structs/structs.h"
#include "internal/engines/ctl/tools/tools.h"

namespace orvo::cmd::orvoctl::app {

namespace {

namespace trace = orvo::common::trace;
namespace structs = orvo::engines::ctl::structs;
namespace tools = orvo::engines::ctl::tools;
using Method = grpc::Status (::ctl::CTL::StubInterface::*)(grpc::ClientContext*,
                                                           const google::protobuf::Empty&,
                                                           ::ctl::Response*);

// One control call, its answer decoded into rec.
template <class T>
orvo::Error Call(const orvo::common::Context& ctx, Method method, T& rec) {
  // The client comes from the context, so it has to be stored there before a command runs; a null
  // one becomes an error here instead of a crash at the call below.
  conn::Client client = conn::GetConn(ctx);
  if (!client) return trace::Error("not connected");
  grpc::ClientContext call;
  // The deadline is an absolute time, counted from now, so a server that never answers cannot hang
  // the command.
  call.set_deadline(std::chrono::system_clock::now() + conn::kCallTimeout);
  ::ctl::Response resp;
  // The method pointer belongs to the stub interface and is called through it, so any
  // implementation of that interface can serve as the client.
  grpc::Status st = ((*client).*method)(&call, google::protobuf::Empty(), &resp);
  if (!st.ok()) return trace::Trace(conn::StatusError(st));
  if (auto err = tools::FromResponse(resp, rec)) return trace::Trace(err);
  return {};
}

}  // namespace

orvo::Error Dump(const orvo::common::Context& ctx) {
  orvo::engines::ctl::structs::Config conf;
  if (auto err = Call(ctx, &::ctl::CTL::StubInterface::DumpConfig, conf)) return trace::Trace(err);
  // The settings tree has no text form of its own: the dump is always YAML.
  if (auto err = common::Object2StdOut(conf)) return trace::Trace(err);
  return {};
}

orvo::Error DomainList(const orvo::common::Context& ctx) {
  structs::DomainList list;
  if (auto err = Call(ctx, &::ctl::CTL::StubInterface::DomainList, list)) return trace::Trace(err);
  // In plain form, example.org and example.net give the two heading lines and then one domain per
  // line; an empty list leaves one blank line under the heading.
  orvo::Error err = common::YamlOutput(ctx)
                        ? common::Object2StdOut(list)
                        : common::StdOut(fmt::format("local domains\n-------------\n{}\n",
                                                     fmt::join(list.Domains, "\n")));
  return err ? trace::Trace(err) : orvo::Error();
}

orvo::Error Version(const orvo::common::Context& ctx) {
  structs::Version ver;
  if (auto err = Call(ctx, &::ctl::CTL::StubInterface::Version, ver)) return trace::Trace(err);
  orvo::Error err =
      common::YamlOutput(ctx) ? common::Object2StdOut(ver) : common::StdOut(ver.Version + "\n");
  return err ? trace::Trace(err) : orvo::Error();
}

}  // namespace orvo::cmd::orvoctl::app
