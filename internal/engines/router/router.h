// The HTTP router of the server's web engines (administration API, DAV web
// server, webmail): routes with path parameters, groups with middlewares of
// their own, one error handler, and the per-request context that handlers,
// middlewares and typed operations share.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/engines/server.h"

namespace orvo::engines::router {

using engines::Request;
using engines::Response;

// The standard reason phrase of a status ("Not Found"); empty for an
// unknown status.
std::string_view StatusText(int status);

// A failure that carries an HTTP status. Handlers fail with it to make the
// error handler answer that status; Text is the message, or the status
// text when there is none.
class HTTPError : public ErrorValue {
 public:
  HTTPError(int code, std::string message, orvo::Error internal)
      : code_(code), message_(std::move(message)), internal_(std::move(internal)) {}
  std::string Text() const override;
  std::vector<orvo::Error> Unwrap() const override;
  int Code() const { return code_; }
  const std::string& Message() const { return message_; }

 private:
  int code_;
  std::string message_;
  orvo::Error internal_;
};

orvo::Error NewHTTPError(int code, std::string message = {}, orvo::Error internal = {});
// The HTTP error along err's chain (through traces), or null.
const HTTPError* AsHTTPError(const orvo::Error& err);

class Router;

// One request on its way through the router.
class Ctx {
 public:
  Ctx(common::Context ctx, Request& req, Response& res)
      : ctx_(std::move(ctx)), req_(req), res_(res) {}
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // The request's context: cancelled with the pass and when the client is
  // gone; it holds the client connection and whatever the chain bound.
  const common::Context& Context() const { return ctx_; }
  void SetContext(common::Context ctx) { ctx_ = std::move(ctx); }

  Request& Req() { return req_; }
  const Request& Req() const { return req_; }
  Response& Res() { return res_; }

  std::string Method() const { return std::string(req_.method_string()); }
  // The request target as sent, query included.
  std::string RequestURI() const { return std::string(req_.target()); }
  // The target's path without the query, as sent (not decoded).
  std::string RawPath() const;
  // The pattern of the matched route ("/domains/:domain"); empty when none.
  const std::string& RoutePath() const { return routePath_; }

  // A path parameter, percent-decoded; empty when the route has none of
  // that name.
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Params() const { return params_; }
  void SetParams(std::vector<std::pair<std::string, std::string>> p) { params_ = std::move(p); }
  void SetRoutePath(std::string p) { routePath_ = std::move(p); }

  // The first value of a query parameter; empty when absent.
  std::string QueryParam(std::string_view name) const;
  // Every query value by name, in order.
  const std::multimap<std::string, std::string>& QueryParams() const;

  // The peer address of the client connection; forwarding headers are never
  // believed.
  std::string RealIP() const;
  // The value of a request cookie; none when the request has none of that
  // name.
  std::optional<std::string> Cookie(std::string_view name) const;
  std::string Header(std::string_view name) const;

  // Values of the request that the guards set for the handlers.
  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const;
  template <class T>
  std::optional<T> GetAs(const std::string& key) const {
    const std::any* v = Get(key);
    if (!v) return std::nullopt;
    if (const T* t = std::any_cast<T>(v)) return *t;
    return std::nullopt;
  }

  // Whether a reply has been written; the error handler answers only
  // requests without one.
  bool Committed() const { return committed_; }
  // Writes the reply (status, content type, body). Replies are held in
  // memory until the handler returns, so writing cannot fail here; the
  // error value keeps the helpers' signatures for streamed servers.
  orvo::Error Blob(int status, std::string_view contentType, std::string body);
  orvo::Error JSON(int status, std::string body);
  orvo::Error NoContent(int status);
  orvo::Error Redirect(int status, std::string location);
  // Forgets a written reply (status, headers set so far and body).
  void ResetReply();

 private:
  common::Context ctx_;
  Request& req_;
  Response& res_;
  std::string routePath_;
  std::vector<std::pair<std::string, std::string>> params_;
  mutable std::optional<std::multimap<std::string, std::string>> query_;
  std::map<std::string, std::any> values_;
  bool committed_ = false;
};

using Handler = std::function<orvo::Error(Ctx&)>;
using Middleware = std::function<Handler(Handler next)>;
using ErrorHandler = std::function<void(const orvo::Error& err, Ctx& c)>;

// Handlers of unmatched requests: 404 and 405 HTTP errors.
orvo::Error NotFoundHandler(Ctx& c);
orvo::Error MethodNotAllowedHandler(Ctx& c);

struct RouteInfo {
  std::string Method;  // "*" for any method
  std::string Path;
};

class Group;

class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router();

  // Middlewares that every request passes in the order added, matched or
  // not, before the route's own.
  void Use(Middleware m);
  void SetErrorHandler(ErrorHandler h);

  // Registers a route. Path segments ":name" take one segment as a
  // parameter; a last segment "*" takes the rest of the path (parameter
  // "*"), and "*name" does so as the parameter name. Static segments win
  // over parameters, parameters over "*". The method "*" serves every
  // method.
  void Add(std::string_view method, std::string_view path, Handler h,
           std::vector<Middleware> mw = {});
  Group NewGroup(std::string_view prefix, std::vector<Middleware> mw = {});
  // A group whose middlewares guard its own routes only: a request below
  // its prefix that matches none of them is an unmatched request of the
  // router. Its subgroups are of the same kind.
  Group NewRouteGroup(std::string_view prefix, std::vector<Middleware> mw = {});

  // Serves every request that matches no route (after the router's
  // middlewares) in place of the 404 and 405 errors.
  void SetNoRoute(router::Handler h);
  // Redirects a request that matches no route, but would with a final "/"
  // added or removed, to that path (its query kept): 301 for GET, 307 for
  // the other methods; never for CONNECT nor for "/". The cleaned value of
  // an X-Forwarded-Prefix header goes in front of the path.
  void SetRedirectTrailingSlash(bool on);

  // Every registered route, in registration order.
  std::vector<RouteInfo> Routes() const;

  // Answers one request: engines::Router's form, so that a Router serves a
  // listener directly.
  void Serve(const common::Context& ctx, Request& req, Response& res) const;
  engines::Router Handler() const;

  struct Impl;

 private:
  friend class Group;
  std::unique_ptr<Impl> impl_;
};

// A prefix of the router's path space with middlewares of its own, which run
// after the router's and before the route's, also for requests below the
// prefix that match no route once the group has middlewares (so that an
// unknown path of a guarded group is refused as the group refuses).
class Group {
 public:
  struct State;
  Group(Router* r, std::shared_ptr<State> s) : router_(r), state_(std::move(s)) {}

  void Use(Middleware m);
  Group NewGroup(std::string_view prefix, std::vector<Middleware> mw = {});
  void Add(std::string_view method, std::string_view path, Handler h,
           std::vector<Middleware> mw = {});
  void GET(std::string_view path, Handler h) { Add("GET", path, std::move(h)); }
  void POST(std::string_view path, Handler h) { Add("POST", path, std::move(h)); }
  void DELETE(std::string_view path, Handler h) { Add("DELETE", path, std::move(h)); }
  void PUT(std::string_view path, Handler h) { Add("PUT", path, std::move(h)); }
  void PATCH(std::string_view path, Handler h) { Add("PATCH", path, std::move(h)); }
  const std::string& Prefix() const;

 private:
  Router* router_;
  std::shared_ptr<State> state_;
};

// Percent-decodes s ("+" stays "+"); none when an escape is malformed.
std::optional<std::string> PathUnescape(std::string_view s);
// Form decoding: "+" is a blank.
std::optional<std::string> QueryUnescape(std::string_view s);
// key=value pairs of a query or URL-encoded form; malformed pairs are
// skipped.
std::multimap<std::string, std::string> ParseQuery(std::string_view q);

}  // namespace orvo::engines::router
