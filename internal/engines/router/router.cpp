/*
 * Finds the handler for a request and runs it. Registration appends each route to a list and files
 * its index in a tree with one level per path segment; Serve walks that tree, wraps the handler in
 * its middlewares, calls it and turns a returned error into a reply unless one is already
 * committed. Ctx gives the handlers decoded access to the request and collects the reply in
 * memory. No lock guards the routes, so registration must be finished before requests are served
 * in parallel.
 */
#include "internal/engines/router/router.h"

#include <algorithm>
#include <exception>

#include "internal/common/noerrors/noerrors.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/router/static.h"

namespace orvo::engines::router {

namespace trace = orvo::common::trace;

// A status outside this list gives an empty text, which then also becomes the body of the plain
// error reply in Serve.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

std::string HTTPError::Text() const {
  if (!message_.empty()) return message_;
  return std::string(StatusText(code_));
}

// Exposes the cause given to NewHTTPError, so that code walking the error chain can reach past the
// HTTP status.
std::vector<orvo::Error> HTTPError::Unwrap() const {
  if (internal_) return {internal_};
  return {};
}

orvo::Error NewHTTPError(int code, std::string message, orvo::Error internal) {
  return orvo::Error(std::make_shared<HTTPError>(code, std::move(message), std::move(internal)));
}

// Serve relies on the null result for an error that carries no HTTP status and answers it with
// 500.
const HTTPError* AsHTTPError(const orvo::Error& err) { return trace::As<HTTPError>(err); }

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes and gives none for a malformed one. With plusIsSpace "a%2Fb+c" becomes
// "a/b c", without it "a/b+c".
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" fails at i = 0, because 0 + 2 reaches the size 2.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += char(h * 16 + l);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// Equal keys stay in the order of the query, and a key without "=" gets an empty value:
// "a=1&a=2&&b" gives a=1, a=2 and an empty b.
std::multimap<std::string, std::string> ParseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
    // text and the loop would not end.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // A malformed escape drops only its own pair; the others are still read.
    if (!k || !v) continue;
    out.emplace(std::move(*k), std::move(*v));
  }
  return out;
}

// ---- Ctx

std::string Ctx::RawPath() const {
  // The result is still percent-encoded. Serve decodes it segment by segment, so an encoded slash
  // does not split a segment.
  std::string_view t = req_.target();
  size_t q = t.find('?');
  return std::string(t.substr(0, q));
}

// An empty result can mean a missing parameter or an empty value; HasParam tells them apart.
std::string Ctx::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

bool Ctx::HasParam(std::string_view name) const {
  for (const auto& p : params_)
    if (p.first == name) return true;
  return false;
}

const std::multimap<std::string, std::string>& Ctx::QueryParams() const {
  // Parsed on first use and kept, so the returned reference stays good for the life of the Ctx. A
  // const call may therefore write query_, and one Ctx must not be shared between threads without
  // a lock.
  if (!query_) {
    std::string_view t = req_.target();
    size_t q = t.find('?');
    query_ = q == std::string_view::npos ? std::multimap<std::string, std::string>{}
                                         : ParseQuery(t.substr(q + 1));
  }
  return *query_;
}

std::string Ctx::QueryParam(std::string_view name) const {
  const auto& q = QueryParams();
  auto it = q.find(std::string(name));
  return it == q.end() ? std::string() : it->second;
}

// Taken from the connection stored in the context; no forwarding header is consulted. Empty when
// the context holds no connection.
std::string Ctx::RealIP() const {
  auto conn = engines::ConnFromContext(ctx_);
  return conn ? conn->RemoteIP() : std::string();
}

std::string Ctx::Header(std::string_view name) const {
  auto it = req_.find(boost::beast::string_view(name.data(), name.size()));
  return it == req_.end() ? std::string() : std::string(it->value());
}

std::optional<std::string> Ctx::Cookie(std::string_view name) const {
  // Beast keeps fields of the same name next to each other, so this walk covers all Cookie lines
  // and stops at the first field of another name.
  for (auto it = req_.find(boost::beast::http::field::cookie);
       it != req_.end() && it->name() == boost::beast::http::field::cookie; ++it) {
    std::string_view line(it->value().data(), it->value().size());
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimBlank(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (TrimBlank(part.substr(0, eq)) != name) continue;
      std::string_view v = TrimBlank(part.substr(eq + 1));
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

// The pointer leads into the Ctx's own store, so it must not outlive the Ctx; an unknown key gives
// null.
const std::any* Ctx::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// Nothing is sent here: the reply is only stored. The committed mark makes Serve keep it even if
// the chain returns an error afterwards. An empty contentType leaves a header set earlier in
// place.
orvo::Error Ctx::Blob(int status, std::string_view contentType, std::string body) {
  res_.result(static_cast<unsigned>(status));
  if (!contentType.empty())
    res_.set(boost::beast::http::field::content_type,
             boost::beast::string_view(contentType.data(), contentType.size()));
  res_.body() = std::move(body);
  committed_ = true;
  return {};
}

orvo::Error Ctx::JSON(int status, std::string body) {
  return Blob(status, "application/json", std::move(body));
}

// Header fields set earlier stay, such as those CORS adds before it answers a preflight with this.
orvo::Error Ctx::NoContent(int status) {
  res_.result(static_cast<unsigned>(status));
  res_.body().clear();
  committed_ = true;
  return {};
}

orvo::Error Ctx::Redirect(int status, std::string location) {
  res_.result(static_cast<unsigned>(status));
  res_.set(boost::beast::http::field::location, location);
  res_.body().clear();
  committed_ = true;
  return {};
}

// Status, headers and body all go; only the HTTP version is carried over. Clearing committed_ lets
// Serve or the error handler write a new reply.
void Ctx::ResetReply() {
  Response fresh;
  fresh.version(res_.version());
  res_ = std::move(fresh);
  committed_ = false;
}

orvo::Error NotFoundHandler(Ctx&) { return NewHTTPError(404); }
orvo::Error MethodNotAllowedHandler(Ctx&) { return NewHTTPError(405); }

// ---- routing

struct Group::State {
  // The full prefix, with those of the parent groups in front.
  std::string prefix;
  std::vector<Middleware> mw;
  // Links run from child to parent only, so the shared pointers form no cycle and a group's
  // ancestors live as long as it does.
  std::shared_ptr<State> parent;
  bool catchAll = false;
  // Whether the middlewares also meet unmatched paths below the prefix.
  bool guardUnmatched = true;
};

namespace {

struct Route {
  std::string method;
  std::string path;
  // Filled by Router::Impl::Insert in path order; Serve pairs it by position with Match::values.
  std::vector<std::string> paramNames;
  Handler handler;
  std::vector<Middleware> mw;
  // The group itself is kept, not a copy of its middlewares, so a middleware added to the group
  // later also covers routes that were added before it.
  std::shared_ptr<Group::State> group;
  // The stand-in of a guarded group for the paths below it that match no
  // route of its own.
  bool catchAll = false;
};

// One path position in the route tree. The parameter and wildcard children hold no names, because
// routes that share a node may name the same segment differently. Routes are stored by index,
// since pointers would break when the vector grows.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> any;
  std::map<std::string, size_t, std::less<>> methods;  // method -> route index
};

// Gives at least one segment, and a final slash gives an empty last one: "/a/b" gives "a" and "b",
// "/a/" gives "a" and "", "/" gives "". The views point into path, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> out;
  for (;;) {
    size_t s = path.find('/');
    out.push_back(path.substr(0, s));
    if (s == std::string_view::npos) break;
    path = path.substr(s + 1);
  }
  return out;
}

}  // namespace

namespace {

// Splitting comes before decoding, so "/a%2Fb/c" gives "a/b" and "c" rather than three segments. A
// segment with a malformed escape is kept as it was sent.
std::vector<std::string> DecodedSegments(std::string_view path) {
  std::vector<std::string> segs;
  for (auto s : SplitPath(path)) {
    auto d = PathUnescape(s);
    segs.push_back(d ? std::move(*d) : std::string(s));
  }
  return segs;
}

// The value of X-Forwarded-Prefix as a path: only letters, digits, "/" and
// "-" kept.
std::string CleanForwardedPrefix(std::string_view v) {
  std::string out;
  for (char c : v)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
        c == '-')
      out += c;
  return out;
}

// Each run of slashes becomes one: "//a///b" gives "/a/b".
std::string CollapseSlashes(std::string_view p) {
  std::string out;
  for (char c : p)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  return out;
}

}  // namespace

struct Router::Impl {
  std::vector<Middleware> pre;
  ErrorHandler onError;
  router::Handler noRoute;
  bool redirectTrailingSlash = false;
  // Only appended to: the indexes in Node::methods are positions in this vector.
  std::vector<Route> routes;
  Node root;

  void Insert(Route r) {
    Node* n = &root;
    auto segs = SplitPath(r.path);
    for (size_t i = 0; i < segs.size(); i++) {
      std::string_view s = segs[i];
      if (!s.empty() && s.front() == '*' && i + 1 == segs.size()) {
        if (!n->any) n->any = std::make_unique<Node>();
        n = n->any.get();
        // A bare "*" is stored under the name "*", while "*file" gives the parameter "file".
        r.paramNames.push_back(s.size() == 1 ? std::string("*") : std::string(s.substr(1)));
      } else if (!s.empty() && s.front() == ':') {
        if (!n->param) n->param = std::make_unique<Node>();
        n = n->param.get();
        r.paramNames.push_back(std::string(s.substr(1)));
      } else {
        auto it = n->statics.find(s);
        if (it == n->statics.end())
          it = n->statics.emplace(std::string(s), std::make_unique<Node>()).first;
        n = it->second.get();
      }
    }
    // The index is the place r takes on the next line. A later route with the same method and path
    // shape replaces the earlier one in the tree, though the earlier one stays in routes.
    n->methods[r.method] = routes.size();
    routes.push_back(std::move(r));
  }

  struct Match {
    const Route* route = nullptr;
    std::vector<std::string> values;
    // Stays set when the search finds the path but not the method; Serve then answers 405 instead
    // of 404.
    bool pathMatched = false;
  };

  static const Route* ForMethod(const std::vector<Route>& routes, const Node& n,
                                std::string_view method) {
    // A route for the exact method wins over one registered for "*".
    auto it = n.methods.find(method);
    if (it == n.methods.end()) it = n.methods.find("*");
    return it == n.methods.end() ? nullptr : &routes[it->second];
  }

  // Depth-first search that prefers a static child, then a parameter, then a wildcard, and steps
  // back when a branch fails. With "/a/:id" and "/a/new/x", the path "/a/new" first enters the
  // static "new", finds no methods there and falls back to id = "new".
  bool Find(const Node& n, const std::vector<std::string>& segs, size_t i, std::string_view method,
            Match& m) const {
    if (i == segs.size()) {
      if (n.methods.empty()) return false;
      m.pathMatched = true;
      m.route = ForMethod(routes, n, method);
      return m.route != nullptr;
    }
    if (auto it = n.statics.find(segs[i]); it != n.statics.end())
      if (Find(*it->second, segs, i + 1, method, m)) return true;
    // A parameter needs a non-empty segment: "/u/" does not match "/u/:id".
    if (n.param && !segs[i].empty()) {
      m.values.push_back(segs[i]);
      if (Find(*n.param, segs, i + 1, method, m)) return true;
      // Removes the value of the failed branch; otherwise the later values would be paired with
      // the wrong names.
      m.values.pop_back();
    }
    if (n.any && !n.any->methods.empty()) {
      m.pathMatched = true;
      if (const Route* r = ForMethod(routes, *n.any, method)) {
        std::string rest;
        for (size_t k = i; k < segs.size(); k++) {
          if (k > i) rest += '/';
          rest += segs[k];
        }
        m.values.push_back(std::move(rest));
        m.route = r;
        return true;
      }
    }
    return false;
  }

  // Where a request goes that a route would take with the final "/" of its
  // path added or removed; empty when no route would.
  std::string TrailingSlashTarget(const Ctx& c, const std::string& path,
                                  std::string_view method) const {
    std::string other =
        path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    Match m;
    if (!Find(root, DecodedSegments(other), 0, method, m) || m.route->catchAll) return {};
    std::string prefix = CleanForwardedPrefix(c.Header("X-Forwarded-Prefix"));
    // Joining may double a slash, which is collapsed again: prefix "/app" and "/a/" give
    // "/app//a/" and then "/app/a/".
    std::string loc =
        CollapseLeadingSeparators(CollapseSlashes(prefix.empty() ? other : prefix + "/" + other));
    std::string_view target = c.Req().target();
    if (size_t q = target.find('?'); q != std::string_view::npos) loc += target.substr(q);
    return loc;
  }

  // Goes backwards so that the first middleware ends up outermost and sees the request first.
  // Serve does this for each request, so state that must last between requests belongs in the
  // Middleware itself, not in the handler it returns.
  static router::Handler Wrap(router::Handler h, const std::vector<Middleware>& mw) {
    for (auto it = mw.rbegin(); it != mw.rend(); ++it) h = (*it)(std::move(h));
    return h;
  }

  // Starts with the route's own group and moves to its ancestors, so the outermost group's
  // middlewares run first.
  static router::Handler WithGroups(router::Handler h, const std::shared_ptr<Group::State>& g) {
    for (auto s = g; s; s = s->parent) h = Wrap(std::move(h), s->mw);
    return h;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

// These wrap whatever Serve chooses, including redirects and the 404 and 405 replies.
void Router::Use(Middleware m) { impl_->pre.push_back(std::move(m)); }
void Router::SetErrorHandler(ErrorHandler h) { impl_->onError = std::move(h); }

void Router::Add(std::string_view method, std::string_view path, router::Handler h,
                 std::vector<Middleware> mw) {
  impl_->Insert(Route{
      std::string(method), std::string(path), {}, std::move(h), std::move(mw), nullptr, false});
}

Group Router::NewGroup(std::string_view prefix, std::vector<Middleware> mw) {
  auto s = std::make_shared<Group::State>();
  s->prefix = std::string(prefix);
  Group g(this, s);
  for (auto& m : mw) g.Use(std::move(m));
  return g;
}

Group Router::NewRouteGroup(std::string_view prefix, std::vector<Middleware> mw) {
  auto s = std::make_shared<Group::State>();
  s->prefix = std::string(prefix);
  s->guardUnmatched = false;
  Group g(this, s);
  for (auto& m : mw) g.Use(std::move(m));
  return g;
}

void Router::SetNoRoute(router::Handler h) { impl_->noRoute = std::move(h); }
void Router::SetRedirectTrailingSlash(bool on) { impl_->redirectTrailingSlash = on; }

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& r : impl_->routes)
    if (!r.catchAll) out.push_back({r.method, r.path});
  return out;
}

void Router::Serve(const common::Context& ctx, Request& req, Response& res) const {
  Ctx c(ctx, req, res);
  std::string path = c.RawPath();
  std::vector<std::string> segs = DecodedSegments(path);
  Impl::Match m;
  std::string method = c.Method();
  router::Handler h;
  bool found = impl_->Find(impl_->root, segs, 0, method, m);
  if (found) {
    const Route& r = *m.route;
    std::vector<std::pair<std::string, std::string>> params;
    for (size_t i = 0; i < r.paramNames.size() && i < m.values.size(); i++)
      params.emplace_back(r.paramNames[i], m.values[i]);
    // Parameters and route path are set before the chain runs, since middlewares read them;
    // RefuseCrossSiteWrites takes an empty RoutePath as no match.
    c.SetParams(std::move(params));
    c.SetRoutePath(r.path);
    // With pre added below, the order from outside in is pre, outer groups, inner group, the
    // route's own middlewares, handler.
    h = Impl::WithGroups(Impl::Wrap(r.handler, r.mw), r.group);
  } else if (std::string to; impl_->redirectTrailingSlash && method != "CONNECT" && path != "/" &&
                             !(to = impl_->TrailingSlashTarget(c, path, method)).empty()) {
    // 307 makes the client repeat the same method and body at the new place, which 301 does not
    // promise for methods other than GET.
    h = [to = std::move(to)](Ctx& c) { return c.Redirect(c.Method() == "GET" ? 301 : 307, to); };
  } else if (impl_->noRoute) {
    h = impl_->noRoute;
  } else {
    h = m.pathMatched ? router::Handler(MethodNotAllowedHandler) : router::Handler(NotFoundHandler);
  }
  h = Impl::Wrap(std::move(h), impl_->pre);
  orvo::Error err;
  try {
    err = h(c);
  } catch (...) {
    // Recovery belongs to the chain; this only keeps a fault of a chain
    // without it from ending the connection unanswered.
    err = common::noerrors::ExceptionToError(std::current_exception());
    c.ResetReply();
  }
  // A committed reply stands even when an error came with it, and without an error the reply is
  // left as the handler made it.
  if (!err || c.Committed()) return;
  if (impl_->onError) {
    impl_->onError(err, c);
    return;
  }
  // Without an error handler the client sees only the standard status text; the error's own
  // message is not put in the reply.
  const HTTPError* he = AsHTTPError(err);
  int code = he ? he->Code() : 500;
  std::ignore = c.Blob(code, "text/plain; charset=utf-8", std::string(StatusText(code)));
}

engines::Router Router::Handler() const {
  // The returned function holds a plain pointer to this Router, which must outlive it and stay in
  // place.
  return [this](const common::Context& ctx, Request& req, Response& res) { Serve(ctx, req, res); };
}

// ---- groups

const std::string& Group::Prefix() const { return state_->prefix; }

void Group::Use(Middleware m) {
  state_->mw.push_back(std::move(m));
  if (state_->guardUnmatched && !state_->catchAll) {
    state_->catchAll = true;
    // Unmatched paths at and below the prefix meet the group's middlewares
    // before their 404; the group's own routes, being more specific, win.
    for (std::string p : {state_->prefix, state_->prefix + "/*"})
      router_->impl_->Insert(Route{"*", p, {}, NotFoundHandler, {}, state_, true});
  }
}

Group Group::NewGroup(std::string_view prefix, std::vector<Middleware> mw) {
  auto s = std::make_shared<State>();
  s->prefix = state_->prefix + std::string(prefix);
  s->parent = state_;
  // Inherited, so groups nested in a route group leave unmatched paths alone too.
  s->guardUnmatched = state_->guardUnmatched;
  Group g(router_, s);
  for (auto& m : mw) g.Use(std::move(m));
  return g;
}

void Group::Add(std::string_view method, std::string_view path, Handler h,
                std::vector<Middleware> mw) {
  router_->impl_->Insert(Route{std::string(method),
                               state_->prefix + std::string(path),
                               {},
                               std::move(h),
                               std::move(mw),
                               state_,
                               false});
}

}  // namespace orvo::engines::router
