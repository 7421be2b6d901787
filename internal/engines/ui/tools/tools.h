// The reply envelope of the web API, {"error", "result", "total"}, and the
// helpers every handler answers through: success is ServeData (200), a
// failed operation ServeError (422 with the error's text), a refused
// request one of the fixed-status helpers.
#pragma once

#include <cstdint>
#include <string>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "internal/common/context.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"
#include "internal/engines/router/typed/typed.h"

namespace orvo::engines::ui::tools {

using router::Ctx;

struct Response {
  std::string Error;
  boost::json::value Result;
  int64_t Total = 0;
};
BOOST_DESCRIBE_STRUCT(Response, (), (Error, Result, Total))
ORVO_FIELDS(Response, {"Error", "error", "", 0}, {"Result", "result", "", 0},
            {"Total", "total", "", common::jsoncodec::OmitEmpty})

// The context key under which the router's per-request context is bound.
inline constexpr const char* kRouterCtxKey = "orvo.routerCtx";
// The request value holding the pass's root context.
inline constexpr const char* kRootCtxKey = "rootCtx";

// 200 with the result (null when there is none) and the total, left out
// when 0.
orvo::Error ServeJSONData(Ctx& c, boost::json::value result, int64_t total = 0);
inline orvo::Error ServeData(Ctx& c) { return ServeJSONData(c, nullptr); }
template <class T>
orvo::Error ServeData(Ctx& c, const T& result, int64_t total = 0) {
  if constexpr (std::is_same_v<T, boost::json::value>)
    return ServeJSONData(c, result, total);
  else
    return ServeJSONData(c, common::jsoncodec::ToValue(result), total);
}

// 422 with the error's text (a traced error by the text of the error it
// wraps) and an empty result list; the whole error goes to the debug log.
orvo::Error ServeError(Ctx& c, const orvo::Error& err);

orvo::Error Serve400(Ctx& c);
orvo::Error Serve401(Ctx& c);
orvo::Error Serve403(Ctx& c);
orvo::Error Serve404(Ctx& c);
orvo::Error Serve405(Ctx& c);
orvo::Error Serve500(Ctx& c);
// Any status with its text as the envelope's error.
orvo::Error ServeStatus(Ctx& c, int status, std::string_view error);

// The request value "isAdmin" the guards set; false when absent.
bool IsAdmin(const Ctx& c);

// The router's per-request context bound into a request's context by the
// router's context-binding step. Reaching for it from a context of another
// kind is a programming error: it fails loudly.
Ctx& GetRouterCtx(const common::Context& ctx);

// The pass's root context bound as the request value "rootCtx", so that
// work started by a request may outlive it; the request's own context when
// none is bound.
common::Context RootCtx(const Ctx& c);

// A typed operation's handler: the router's request context (request values,
// client address, reply headers such as the refresh cookie), the
// operation's context and the decoded input.
template <class In, class Out>
using TypedHandler = std::function<orvo::Result<Out>(Ctx& c, const common::Context& ctx, In& in)>;

// Registers a typed operation on the group: its identifier is the method
// followed by path (relative to the group). A taken identifier or route is
// refused, so that the engine fails at start.
template <class In, class Out>
orvo::Error RegTypedHandler(const router::typed::Group& g, std::vector<std::string> tags,
                            std::string method, TypedHandler<In, Out> handler, std::string path,
                            std::string summary = {}, std::string description = {}) {
  router::typed::Operation op;
  op.Method = std::move(method);
  op.Path = std::move(path);
  op.Tags = std::move(tags);
  op.Summary = std::move(summary);
  op.Description = std::move(description);
  return router::typed::Register<In, Out>(
      g, std::move(op),
      [h = std::move(handler)](router::typed::OpContext& oc, In& in) -> orvo::Result<Out> {
        return h(GetRouterCtx(oc.Context()), oc.Context(), in);
      });
}

}  // namespace orvo::engines::ui::tools
