// The steps the calendar and address-book stores take alike: the caller
// from the request context, the refusals they answer, the failure written
// once on an operation's way out, and the domain's storage plugin.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/common/context.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/web/dav/webdav/internal/elements.h"
#include "internal/engines/web/middlewares/middlewares.h"
#include "internal/plugins/mailstorage/iface.h"

namespace orvo::engines::web::dav::caldav {

// The beginning of the refusal of a path that names nothing of a store.
inline constexpr std::string_view kBadPath = "bad path format:";

inline std::string User(const Context& ctx) { return middlewares::GetUser(ctx); }
inline std::string Domain(const Context& ctx) { return middlewares::GetDomain(ctx); }

inline orvo::Error Forbidden() {
  return webdav::internal::NewHTTPError(403, orvo::NewError("Forbidden"));
}
inline orvo::Error NotFound() {
  return webdav::internal::NewHTTPError(404, orvo::NewError("Not found"));
}

// Logs a failure of an operation once, on its way out; path errors are the
// client's and are not logged where skipPath says so.
template <class R>
R Logged(const Context& ctx, R r, bool skipPath) {
  orvo::Error err;
  if constexpr (std::is_same_v<R, orvo::Error>)
    err = r;
  else if (!r)
    err = r.error();
  if (err) {
    const std::string text = err.Text();
    if (!skipPath || text.find(kBadPath) == std::string::npos)
      common::journal::DAVWarning(User(ctx), text);
  }
  return r;
}

// The domain's storage plugin as the interface I.
template <class I>
orvo::Result<std::shared_ptr<I>> StoragePlugin(const std::string& domain) {
  auto p = plugins::mailstorage::GetPlugin<I>(domain);
  if (!p) return Fail(common::trace::Trace(p.error()));
  return *p;
}

}  // namespace orvo::engines::web::dav::caldav
