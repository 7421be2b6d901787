/*
 * Wraps request handlers with checks and reply changes. Each public builder captures its settings
 * and returns a function that turns the next handler into a new one, so a request runs inward
 * through next(c) and the buffered reply comes back outward, where it can still be rewritten. A
 * refusal is returned as an HTTP error without calling next, and the router writes that error once
 * the chain has returned.
 */
#include "internal/engines/router/middleware.h"

#include <zlib.h>

#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/journal/journal.h"
#include "internal/common/noerrors/noerrors.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/router/binder.h"

namespace orvo::engines::router {

namespace http = boost::beast::http;
namespace journal = orvo::common::journal;
namespace noerrors = orvo::common::noerrors;

namespace {

constexpr size_t kMaxStack = 4096;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// "*" matches any run of characters, everything else itself.
bool Glob(std::string_view pat, std::string_view s) {
  size_t star = pat.find('*');
  if (star == std::string_view::npos) return pat == s;
  std::string_view head = pat.substr(0, star);
  // A subject shorter than head fails here, which keeps the substr calls below in range.
  if (s.substr(0, head.size()) != head) return false;
  std::string_view rest = pat.substr(star + 1);
  // The empty suffix at i == s.size() is tried too, so a final star also matches nothing. For
  // "a*c" and "abbc" the rest "c" is tried on "bbc", "bc" and then "c", which matches.
  for (size_t i = head.size(); i <= s.size(); i++)
    if (Glob(rest, s.substr(i))) return true;
  return false;
}

std::string Gzipped(std::string_view data, int level) {
  z_stream zs{};
  // Window bits 15 plus 16 make zlib write a gzip header and trailer instead of its own format.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  // deflateBound runs after the init so that it counts the chosen wrapper; the buffer then holds
  // the whole output and one deflate call with Z_FINISH is enough.
  out.resize(deflateBound(&zs, uLong(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  // An empty result means failure; Gzip then leaves the reply uncompressed.
  if (rc != Z_STREAM_END) return {};
  out.resize(n);
  return out;
}

bool AcceptsGzip(std::string_view header) {
  // "gzip" among the codings, unless it is refused with q=0.
  std::string h = Lower(header);
  size_t pos = 0;
  while (pos < h.size()) {
    size_t comma = h.find(',', pos);
    std::string item = h.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? h.size() : comma + 1;
    size_t b = item.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    item = item.substr(b);
    size_t semi = item.find(';');
    std::string coding = item.substr(0, semi);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.pop_back();
    if (coding != "gzip" && coding != "*") continue;
    if (semi != std::string::npos) {
      std::string params = item.substr(semi + 1);
      size_t q = params.find("q=");
      if (q != std::string::npos) {
        std::string v = params.substr(q + 2);
        // A weight made only of zeros, dots and blanks is zero: "0" and "0.000" refuse the coding,
        // while "0.5" passes.
        if (v.find_first_not_of("0. \t") == std::string::npos) continue;
      }
    }
    return true;
  }
  return false;
}

// "scheme://host[:port]" of an Origin header, the port left out where it is
// the scheme's own; none for anything else ("null" included).
std::optional<std::pair<std::string, std::string>> ParseOrigin(std::string_view origin) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = Lower(origin.substr(0, sep));
  std::string host = Lower(origin.substr(sep + 3));
  if (host.empty() || host.find_first_of("/?#@") != std::string::npos) return std::nullopt;
  return std::pair{scheme, host};
}

// host as the Host header names it, without the port that is the scheme's
// default.
std::string WithoutDefaultPort(std::string host, const std::string& scheme) {
  // The colon belongs to the suffix, so with https "shop:443" becomes "shop" but "shop:8443"
  // stays. A scheme other than http and https has no default here and leaves the host untouched.
  std::string def = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!def.empty() && host.size() > def.size() &&
      host.compare(host.size() - def.size(), def.size(), def) == 0)
    host.resize(host.size() - def.size());
  return host;
}

bool SameOrAllowedOrigin(const Ctx& c, const CORSConfig& cors, const std::string& origin) {
  if (OriginAllowed(cors, origin)) return true;
  auto o = ParseOrigin(origin);
  if (!o) return false;
  std::string host = Lower(c.Header("Host"));
  // The Host header has no scheme, so both sides drop the default port of the origin's scheme:
  // Host "shop:443" equals an https origin of "shop".
  return !host.empty() &&
         WithoutDefaultPort(host, o->first) == WithoutDefaultPort(o->second, o->first);
}

}  // namespace

// The prefix is compared as plain text with the start of the request URI. RoutePath must be set by
// then, which Router::Serve does before it runs the chain.
Middleware RefuseCrossSiteWrites(std::string prefix, CORSConfig cors) {
  return [prefix, cors](Handler next) -> Handler {
    return [=, next = std::move(next)](Ctx& c) -> orvo::Error {
      auto m = c.Req().method();
      // A request that matches no route changes nothing: it keeps its 404
      // or 405.
      if (m == http::verb::get || m == http::verb::head || m == http::verb::options ||
          c.RoutePath().empty() || c.RequestURI().compare(0, prefix.size(), prefix) != 0)
        return next(c);
      std::string origin = c.Header("Origin");
      if (!origin.empty() && !SameOrAllowedOrigin(c, cors, origin)) return NewHTTPError(403);
      if (MediaType(c.Header("Content-Type")) != "application/json" &&
          c.Header("X-Requested-With").empty() && c.Header("Authorization").empty())
        return NewHTTPError(403);
      return next(c);
    };
  };
}

Middleware Recover() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Ctx& c) -> orvo::Error {
      try {
        return next(c);
      } catch (...) {
        // Held in ep so that the exception outlives the inner try blocks and StackDump can still
        // use it.
        auto ep = std::current_exception();
        // Stays "panic" for a thrown value that is not a std::exception.
        std::string what = "panic";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::string stack = noerrors::StackDump(ep);
        if (stack.size() > kMaxStack) stack.resize(kMaxStack);
        orvo::Error err = noerrors::BuildTrace(orvo::NewError(what), stack);
        journal::Debug(err);
        // Drops a half-built reply with its committed mark; Router::Serve would otherwise keep
        // that reply and ignore the 500.
        c.ResetReply();
        return NewHTTPError(500, {}, err);
      }
    };
  };
}

bool OriginAllowed(const CORSConfig& cfg, const std::string& origin) {
  for (const auto& o : cfg.AllowOrigins)
    if (o == origin || (o.find('*') != std::string::npos && Glob(o, origin))) return true;
  return false;
}

Middleware CORS(CORSConfig cfg) {
  auto methods = fmt::format("{}", fmt::join(cfg.AllowMethods, ","));
  auto headers = fmt::format("{}", fmt::join(cfg.AllowHeaders, ","));
  auto expose = fmt::format("{}", fmt::join(cfg.ExposeHeaders, ","));
  return [cfg, methods, headers, expose](Handler next) -> Handler {
    return [=, next = std::move(next)](Ctx& c) -> orvo::Error {
      auto& res = c.Res();
      std::string origin = c.Header("Origin");
      bool preflight = c.Req().method() == http::verb::options;
      // insert adds a Vary line and keeps those already there; it comes before the origin test
      // because the reply depends on the origin in both cases.
      res.insert(http::field::vary, "Origin");
      if (origin.empty() || !OriginAllowed(cfg, origin)) {
        if (!preflight) return next(c);
        return c.NoContent(204);
      }
      // Echoes the request's origin, since the header takes one origin and not a pattern from the
      // configuration.
      res.set(http::field::access_control_allow_origin, origin);
      if (cfg.AllowCredentials) res.set(http::field::access_control_allow_credentials, "true");
      if (!preflight) {
        if (!expose.empty()) res.set(http::field::access_control_expose_headers, expose);
        return next(c);
      }
      res.insert(http::field::vary, "Access-Control-Request-Method");
      res.insert(http::field::vary, "Access-Control-Request-Headers");
      res.set(http::field::access_control_allow_methods, methods);
      if (!headers.empty()) {
        res.set(http::field::access_control_allow_headers, headers);
      } else if (std::string h = c.Header("Access-Control-Request-Headers"); !h.empty()) {
        res.set(http::field::access_control_allow_headers, h);
      }
      return c.NoContent(204);
    };
  };
}

Middleware Gzip(int level) {
  return [level](Handler next) -> Handler {
    return [level, next = std::move(next)](Ctx& c) -> orvo::Error {
      if (!AcceptsGzip(c.Header("Accept-Encoding"))) return next(c);
      c.Res().insert(http::field::vary, "Accept-Encoding");
      orvo::Error err = next(c);
      // Error replies are written after the chain has returned; they are
      // short and go out as they are.
      auto& res = c.Res();
      // Checked after next, when the handler has filled the reply. 204 and 304 carry no body, the
      // ranges of a 206 count bytes of the unpacked content, and a reply that already has a
      // Content-Encoding would be encoded twice.
      unsigned code = res.result_int();
      if (err || res.body().empty() || code == 206 || code == 204 || code == 304 ||
          res.find(http::field::content_encoding) != res.end())
        return err;
      std::string z = Gzipped(res.body(), level);
      if (z.empty()) return err;
      res.body() = std::move(z);
      res.set(http::field::content_encoding, "gzip");
      // A length set by the handler counted the uncompressed bytes.
      res.erase(http::field::content_length);
      return err;
    };
  };
}

}  // namespace orvo::engines::router
