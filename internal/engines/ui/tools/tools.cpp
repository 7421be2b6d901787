/*
 * Answers requests with the JSON envelope and looks up values bound to a request. The Serve
 * functions all end in Write, which marshals the envelope and sends it, so replies keep one shape.
 * The lookups at the end read what the guards and the router's middleware stored earlier.
 */
#include "internal/engines/ui/tools/tools.h"

#include <stdexcept>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"

namespace orvo::engines::ui::tools {

namespace trace = orvo::common::trace;
namespace journal = orvo::common::journal;

namespace {

// A marshalling failure is returned before anything is sent, so the caller can still answer.
orvo::Error Write(Ctx& c, int status, const Response& r) {
  auto body = common::jsoncodec::Marshal(r);
  if (!body) return trace::Trace(body.error());
  return c.JSON(status, std::move(*body));
}

}  // namespace

orvo::Error ServeJSONData(Ctx& c, boost::json::value result, int64_t total) {
  return Write(c, 200, Response{"", std::move(result), total});
}

// Returns the outcome of sending, not err itself: a handler that returns this call has answered
// the failure.
orvo::Error ServeError(Ctx& c, const orvo::Error& err) {
  journal::Debug(err);
  return Write(c, 422, Response{trace::UnTrace(err).Text(), boost::json::array(), 0});
}

orvo::Error ServeStatus(Ctx& c, int status, std::string_view error) {
  return Write(c, status, Response{std::string(error), boost::json::array(), 0});
}

orvo::Error Serve400(Ctx& c) { return ServeStatus(c, 400, router::StatusText(400)); }
orvo::Error Serve401(Ctx& c) { return ServeStatus(c, 401, router::StatusText(401)); }
orvo::Error Serve403(Ctx& c) { return ServeStatus(c, 403, router::StatusText(403)); }
orvo::Error Serve404(Ctx& c) { return ServeStatus(c, 404, router::StatusText(404)); }
orvo::Error Serve405(Ctx& c) { return ServeStatus(c, 405, router::StatusText(405)); }
orvo::Error Serve500(Ctx& c) { return ServeStatus(c, 500, router::StatusText(500)); }

bool IsAdmin(const Ctx& c) { return c.GetAs<bool>("isAdmin").value_or(false); }

Ctx& GetRouterCtx(const common::Context& ctx) {
  auto p = ctx.ValueAs<Ctx*>(kRouterCtxKey);
  // Covers both a missing value and a bound null pointer. The reference returned is valid only as
  // long as that request's Ctx lives.
  if (!p || !*p) throw std::logic_error("the context holds no router request context");
  return **p;
}

common::Context RootCtx(const Ctx& c) {
  if (auto root = c.GetAs<common::Context>(kRootCtxKey)) return *root;
  return c.Context();
}

}  // namespace orvo::engines::ui::tools
