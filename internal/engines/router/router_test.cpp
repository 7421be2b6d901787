/*
 * Drives the router, the request binder, the static file handler and the middlewares in-process:
 * requests are built by hand, passed straight to Serve, and the filled response is checked without
 * a socket. Call does this for the tests that need no special method name, Echo supplies handlers
 * whose reply shows which route won and with which parameters, and BindCall and SpaRouter wrap the
 * binder and a small embedded file tree. Results that a response does not show, such as how often
 * a guard ran or what was bound, leave the handlers through variables captured by reference, so
 * these must outlive the requests. Tests that share such a variable between requests reset it
 * first.
 */
#include "internal/engines/router/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/engines/router/binder.h"
#include "internal/engines/router/middleware.h"
#include "internal/engines/router/static.h"

// Stands outside the namespace below; Tree() reaches the embedded files as
// orvo::embedded::router_testdata().
ORVO_EMBEDDED_FS(router_testdata)

namespace orvo::engines::router {
namespace {

namespace http = boost::beast::http;

// Serve is synchronous here: once it returns, the handler, middlewares and error handler have run
// and the response is complete, so callers may read captured variables right after Call.
Response Call(const Router& r, http::verb method, std::string target,
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::string body = {}) {
  Request req{method, target, 11};
  // insert appends instead of replacing, so a header listed twice reaches the router as two
  // fields.
  for (auto& [k, v] : headers) req.insert(k, v);
  req.body() = std::move(body);
  // Derives the length header from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  Response res;
  r.Serve(common::Context::Background(), req, res);
  return res;
}

// The reply is the route's name, then " key=value" for each parameter in path order:
// "/domains/x/users/7" on the route with :domain and :id gives "user domain=x id=7". The name is
// captured by value because the handler outlives this call.
Handler Echo(std::string name) {
  return [name](Ctx& c) {
    std::string out = name;
    for (const auto& [k, v] : c.Params()) out += " " + k + "=" + v;
    return c.Blob(200, "text/plain", out);
  };
}

// The policy of the DAV web server: groups that guard their routes only,
// trailing-slash redirects, and one handler for everything else.
TEST(Router, RouteGroupsTrailingSlashRedirectsAndTheNoRouteHandler) {
  Router r;
  r.Use(Recover());
  r.SetRedirectTrailingSlash(true);
  // Echoes the full target, so the cases can tell that an unmatched request arrives with its query
  // intact.
  r.SetNoRoute([](Ctx& c) { return c.Blob(200, "text/plain", "fallback " + c.RequestURI()); });
  r.Add("GET", "/backend/ping", Echo("ping"));
  int guarded = 0;
  // The empty prefix spans the whole path space, yet the counter must stay at 0 for unmatched
  // requests; with NewGroup the middleware would run for those too. The inner handler copies next,
  // since it lives on after the middleware has returned.
  auto root = r.NewRouteGroup("", {[&guarded](Handler next) -> Handler {
                                return [&guarded, next](Ctx& c) {
                                  guarded++;
                                  return next(c);
                                };
                              }});
  // Has no middleware of its own, so a count of 1 on its routes shows that the subgroup takes over
  // the guard of its parent.
  auto dav = root.NewGroup("/caldav");
  // CONNECT gets a route as well, so "/caldav" would match with a final slash and the missing
  // redirect in its case comes from the method alone.
  for (const char* m : {"GET", "PROPFIND", "CONNECT"}) dav.Add(m, "/*path", Echo("dav"));
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not convert to a Handler. The guard has counted before the throw, hence 1 guard call together
  // with the 500.
  dav.Add("GET", "/boom/*path", [](Ctx&) -> orvo::Error { throw std::runtime_error("boom"); });
  // An empty location means no redirect, and guards is how often the group's middleware must run.
  // In the prefix cases, cleaning collapses repeated slashes and drops characters such as "<", ">"
  // and ".": "/pre//fix/<b>.x" becomes "/pre/fix/bx". A leading "//" shrinks to "/", because
  // browsers would read a Location starting with "//" as another host.
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string location;
    std::string body;
    int guards;
  } cases[] = {
      {"GET", "/caldav/u@x.org/calendars/", {}, 200, "", "dav path=u@x.org/calendars/", 1},
      {"PROPFIND", "/caldav/", {}, 200, "", "dav path=", 1},
      {"GET", "/caldav", {}, 301, "/caldav/", "", 0},
      {"PROPFIND", "/caldav?a=1&b", {}, 307, "/caldav/?a=1&b", "", 0},
      {"GET", "/backend/ping/", {}, 301, "/backend/ping", "", 0},
      {"GET",
       "/caldav",
       {{"X-Forwarded-Prefix", "/pre//fix/<b>.x"}},
       301,
       "/pre/fix/bx/caldav/",
       "",
       0},
      {"GET",
       "/caldav",
       {{"X-Forwarded-Prefix", "//evil.example"}},
       301,
       "/evilexample/caldav/",
       "",
       0},
      // CONNECT and "/" are never redirected; methods without a route, and
      // paths of none, go to the handler of unmatched requests unguarded.
      {"CONNECT", "/caldav", {}, 200, "", "fallback /caldav", 0},
      {"GET", "/", {}, 200, "", "fallback /", 0},
      {"HEAD", "/backend/ping", {}, 200, "", "fallback /backend/ping", 0},
      {"MKCOL",
       "/caldav/u@x.org/calendars/",
       {},
       200,
       "",
       "fallback /caldav/u@x.org/calendars/",
       0},
      {"GET", "/nothing/here?q=1", {}, 200, "", "fallback /nothing/here?q=1", 0},
      {"GET", "/caldav/boom/x", {}, 500, "", "Internal Server Error", 1},
  };
  for (const auto& c : cases) {
    // The guard was registered once and keeps counting into the same variable, so each case starts
    // it from zero.
    guarded = 0;
    // The verb is a placeholder until method_string sets the name, which lets one string column
    // hold GET as well as the DAV methods.
    Request req{http::verb::unknown, c.target, 11};
    req.method_string(c.method);
    for (auto& [k, v] : c.headers) req.insert(k, v);
    Response res;
    r.Serve(common::Context::Background(), req, res);
    EXPECT_EQ(res.result_int(), unsigned(c.status)) << c.method << " " << c.target;
    // Beast yields an empty string for an absent field, so this comparison also covers replies
    // without a Location.
    EXPECT_EQ(std::string(res[http::field::location]), c.location) << c.method << " " << c.target;
    EXPECT_EQ(res.body(), c.body) << c.method << " " << c.target;
    EXPECT_EQ(guarded, c.guards) << c.method << " " << c.target;
  }
}

TEST(Router, StaticBeatsParamBeatsAnyAndMissesAre404Or405) {
  Router r;
  r.Add("GET", "/domains/add", Echo("add"));
  r.Add("GET", "/domains/:domain", Echo("domain"));
  r.Add("GET", "/domains/:domain/users/:id", Echo("user"));
  // Registered for GET only, and it matches every path. That is why a POST to "/nothing" is a 405
  // and not a 404: the path exists, under another method.
  r.Add("GET", "/*", Echo("any"));
  r.Add("POST", "/backend/ping", Echo("ping"));
  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {http::verb::get, "/domains/add", 200, "add"},
      {http::verb::get, "/domains/a%40b.org", 200, "domain domain=a@b.org"},
      {http::verb::get, "/domains/x/users/7?q=1", 200, "user domain=x id=7"},
      {http::verb::get, "/domains/x/other", 200, "any *=domains/x/other"},
      {http::verb::get, "/", 200, "any *="},
      {http::verb::post, "/backend/ping", 200, "ping"},
      // A path that a route has for another method only.
      {http::verb::get, "/backend/ping", 200, "any *=backend/ping"},
      {http::verb::delete_, "/backend/ping", 405, "Method Not Allowed"},
      {http::verb::post, "/nothing", 405, "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    auto res = Call(r, c.method, c.target);
    EXPECT_EQ(res.result_int(), unsigned(c.status)) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
  }
  // Without routes no method knows the path, so the answer is 404 instead of 405.
  Router empty;
  EXPECT_EQ(Call(empty, http::verb::get, "/x").result_int(), 404u);
}

TEST(Router, GroupMiddlewaresGuardTheGroupsUnknownPathsToo) {
  Router r;
  std::vector<std::string> seen;
  r.Use([&](Handler next) -> Handler {
    return [&, next](Ctx& c) {
      seen.push_back("pre");
      return next(c);
    };
  });
  // Would match every GET below "/backend/admin" too, which makes the later checks on unknown
  // admin paths meaningful.
  r.Add("GET", "/*", Echo("frontend"));
  auto backend = r.NewGroup("/backend");
  backend.GET("/ping", Echo("ping"));
  auto admin = backend.NewGroup("/admin");
  admin.Use([&](Handler next) -> Handler {
    return [&, next](Ctx& c) {
      seen.push_back("guard");
      // Refuses by writing a reply and not calling next, so the chain ends here without an error
      // for the error handler.
      if (c.Header("Authorization") != "yes") return c.Blob(401, "text/plain", "no");
      return next(c);
    };
  });
  admin.GET("/meta", Echo("meta"));

  EXPECT_EQ(Call(r, http::verb::get, "/backend/admin/meta").result_int(), 401u);
  EXPECT_EQ(Call(r, http::verb::get, "/backend/admin/meta", {{"Authorization", "yes"}}).body(),
            "meta");
  // Unknown admin paths meet the guard, then 404; the frontend's catch-all
  // does not take them.
  EXPECT_EQ(Call(r, http::verb::get, "/backend/admin/nothing").result_int(), 401u);
  // Past the guard, the request still ends in 404 and not in "frontend": the group claims its
  // prefix once it has a middleware.
  EXPECT_EQ(
      Call(r, http::verb::get, "/backend/admin/nothing", {{"Authorization", "yes"}}).result_int(),
      404u);
  // Drops the entries of the admin requests above, so that the next check sees the ping request
  // alone.
  seen.clear();
  EXPECT_EQ(Call(r, http::verb::get, "/backend/ping").body(), "ping");
  // The guard belongs to the subgroup and does not run for routes of its parent; only the router's
  // own middleware is recorded.
  EXPECT_EQ(seen, std::vector<std::string>{"pre"});
  auto routes = r.Routes();
  // Three routes were added, so whatever the guarded group does for its unknown paths does not
  // show up in the list. The last one carries the joined prefixes of both groups.
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[2].Path, "/backend/admin/meta");
}

TEST(Router, ErrorsReachTheErrorHandlerUnlessAReplyWasWritten) {
  Router r;
  std::vector<int> handled;
  r.SetErrorHandler([&](const orvo::Error& err, Ctx& c) {
    const HTTPError* he = AsHTTPError(err);
    // Records 0 for an error with no HTTP status in its chain, which keeps such failures apart
    // from real status codes.
    handled.push_back(he ? he->Code() : 0);
    std::ignore = c.Blob(599, "text/plain", err.Text());
  });
  r.Add("GET", "/teapot", [](Ctx&) { return NewHTTPError(418, "short and stout"); });
  r.Add("GET", "/plain", [](Ctx&) { return orvo::NewError("plain failure"); });
  // Writes first and fails afterwards: the reply is already committed, so it stands and the error
  // must not reach the handler.
  r.Add("GET", "/written", [](Ctx& c) {
    std::ignore = c.Blob(200, "text/plain", "done");
    return orvo::NewError("after the reply");
  });
  EXPECT_EQ(Call(r, http::verb::get, "/teapot").body(), "short and stout");
  EXPECT_EQ(Call(r, http::verb::get, "/plain").body(), "plain failure");
  EXPECT_EQ(Call(r, http::verb::get, "/written").body(), "done");
  EXPECT_EQ(Call(r, http::verb::get, "/nothing").body(), "Not Found");
  // Four requests but three entries: "/written" is the one left out.
  EXPECT_EQ(handled, (std::vector<int>{418, 0, 404}));
}

TEST(Router, RecoverTurnsAFaultInto500AndTheRouterServesOn) {
  Router r;
  int code = 0;
  r.SetErrorHandler([&](const orvo::Error& err, Ctx& c) {
    code = AsHTTPError(err) ? AsHTTPError(err)->Code() : -1;
    std::ignore = c.Blob(code, "text/plain", "x");
  });
  r.Use(Recover());
  // The 200 is committed before the throw. Recover has to discard it, since the error handler only
  // answers requests without a reply; otherwise "half a reply" would go out in place of the 500.
  r.Add("GET", "/boom", [](Ctx& c) -> orvo::Error {
    std::ignore = c.Blob(200, "text/plain", "half a reply");
    throw std::runtime_error("boom");
  });
  r.Add("GET", "/ok", Echo("ok"));
  auto res = Call(r, http::verb::get, "/boom");
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res.body(), "x");
  EXPECT_EQ(code, 500);
  // The fault is confined to its request; the same router object answers the next one normally.
  EXPECT_EQ(Call(r, http::verb::get, "/ok").body(), "ok");
}

TEST(Router, CookiesQueriesAndUnescaping) {
  // "a" occurs twice to test first value against all values, "%zz" is a malformed escape, and
  // "%41" decodes to "A".
  Request req{http::verb::get, "/x?a=1&b=two+words&a=2&bad=%zz&c=%41", 11};
  // The wanted cookie sits between two others and is quoted; the quotes are not part of the value.
  // Its name also starts with "Refresh", which must not match as a shorter name.
  req.insert(http::field::cookie, "other=1; RefreshToken=\"abc.def\"; x=y");
  Response res;
  // Holds references to req and res, so both are declared before it and must outlive it. No router
  // is involved, hence no route path or parameters.
  Ctx c(common::Context::Background(), req, res);
  EXPECT_EQ(c.Cookie("RefreshToken").value_or("-"), "abc.def");
  EXPECT_FALSE(c.Cookie("Refresh").has_value());
  EXPECT_EQ(c.QueryParam("a"), "1");
  EXPECT_EQ(c.QueryParams().count("a"), 2u);
  EXPECT_EQ(c.QueryParam("b"), "two words");
  // The malformed pair is skipped as a whole, so it reads like an absent parameter.
  EXPECT_EQ(c.QueryParam("bad"), "");
  EXPECT_EQ(c.QueryParam("c"), "A");
  EXPECT_EQ(c.RawPath(), "/x");
  EXPECT_FALSE(PathUnescape("%4").has_value());
  // In a path "+" stays as it is, while the query above turned it into a blank; "%2F" becomes a
  // plain slash.
  EXPECT_EQ(PathUnescape("a+b%2Fc").value_or("-"), "a+b/c");
}

// ---- binder

struct BindIn {
  std::string Domain;
  int64_t Page = 0;
  bool On = false;
  std::vector<std::string> Tags;
  std::string Name;
  // Has no bind source, so a value set beforehand must survive even when the query holds a pair of
  // that name.
  std::string Untagged;
};
// ORVO_BIND gives the sources outside a JSON or XML body: Page comes from the query only, Tags
// from query or form. ORVO_FIELDS renames just Name, to "name"; the JSON test reaches Page under
// its own name. The cast is there because combining two sources with | has to yield a BindSource
// again.
BOOST_DESCRIBE_STRUCT(BindIn, (), (Domain, Page, On, Tags, Name, Untagged))
ORVO_FIELDS(BindIn, {"Name", "name", "", 0})
ORVO_BIND(BindIn, {"Domain", Param, "domain"}, {"Page", Query, "page"}, {"On", Query, "on"},
          {"Tags", static_cast<BindSource>(Query | Form), "tag"}, {"Name", Form, "name"})

struct BindResult {
  // The outcome of Bind, not of the HTTP reply: 200 for success, the code of an HTTP error, -1 for
  // any other error, and 0 if the handler never ran.
  int status = 0;
  BindIn in;
  std::string err;
};

// Binds inside a real route so that the path parameter is filled in by the router. The response is
// ignored and the handler returns no error even after a failed Bind; everything the tests check
// travels through out.
BindResult BindCall(http::verb method, std::string target, std::string ctype = {},
                    std::string body = {}) {
  Router r;
  BindResult out;
  r.Add("*", "/d/:domain", [&](Ctx& c) {
    out.in.Untagged = "kept";
    if (auto err = Bind(c, out.in)) {
      out.status = AsHTTPError(err) ? AsHTTPError(err)->Code() : -1;
      out.err = err.Text();
      return orvo::Error();
    }
    out.status = 200;
    return orvo::Error();
  });
  std::vector<std::pair<std::string, std::string>> h;
  // An empty type sends no header at all instead of an empty one.
  if (!ctype.empty()) h.push_back({"Content-Type", ctype});
  Call(r, method, target, h, body);
  return out;
}

TEST(Binder, PathThenQueryForReadsThenTheBodyByItsContentType) {
  auto get = BindCall(http::verb::get, "/d/ex.org?page=3&on=true&tag=a&tag=b&Untagged=no");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.in.Domain, "ex.org");
  EXPECT_EQ(get.in.Page, 3);
  EXPECT_TRUE(get.in.On);
  EXPECT_EQ(get.in.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(get.in.Untagged, "kept");

  // POST takes no query values.
  auto post = BindCall(http::verb::post, "/d/ex.org?page=3", "application/json",
                       R"({"name":"n","Page":9,"unknown":1})");
  EXPECT_EQ(post.status, 200);
  // 9 comes from the body; 3 would mean that the query had been read for a POST. The unknown key
  // in the body is ignored without an error.
  EXPECT_EQ(post.in.Page, 9);
  EXPECT_EQ(post.in.Name, "n");

  auto form = BindCall(http::verb::post, "/d/x", "application/x-www-form-urlencoded",
                       "name=a+b&tag=1&tag=2&Page=7");
  EXPECT_EQ(form.in.Name, "a b");
  EXPECT_EQ(form.in.Tags, (std::vector<std::string>{"1", "2"}));
  // The form does send Page=7, but Page has no form source, so it keeps its default.
  EXPECT_EQ(form.in.Page, 0);

  // The second part has a filename, which makes it a file and not a form value; Tags therefore
  // stays empty although the part is named "tag".
  std::string mp =
      "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nmulti\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"tag\"; filename=\"f.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile body\r\n--XyZ--\r\n";
  auto multi = BindCall(http::verb::post, "/d/x", "multipart/form-data; boundary=XyZ", mp);
  EXPECT_EQ(multi.status, 200);
  EXPECT_EQ(multi.in.Name, "multi");
  EXPECT_TRUE(multi.in.Tags.empty());

  // The elements use the field names as declared, Name and not the "name" of the JSON body.
  auto xml = BindCall(http::verb::post, "/d/x", "application/xml",
                      "<BindIn><Name>x</Name><Page>5</Page></BindIn>");
  EXPECT_EQ(xml.status, 200);
  EXPECT_EQ(xml.in.Name, "x");
  EXPECT_EQ(xml.in.Page, 5);
}

TEST(Binder, RefusalsCarryTheDecodersMessage) {
  // An empty err leaves the wording open, for messages that come from the body parsers; such a
  // case still has to produce some message.
  struct Case {
    http::verb method;
    std::string target, ctype, body;
    int status;
    std::string err;
  } cases[] = {
      {http::verb::get, "/d/x?page=abc", "", "", 400,
       "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {http::verb::get, "/d/x?on=yes", "", "", 400,
       "strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {http::verb::post, "/d/x", "text/plain", "hello", 415, "Unsupported Media Type"},
      {http::verb::post, "/d/x", "application/json", "{\"Page\":", 400, ""},
      {http::verb::post, "/d/x", "application/json", "{\"Page\":\"x\"}", 400, ""},
      {http::verb::post, "/d/x", "application/xml", "<a><b></a>", 400, ""},
      {http::verb::post, "/d/x", "multipart/form-data; boundary=q", "no parts", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = BindCall(c.method, c.target, c.ctype, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(r.err.empty()) << c.body;
  }
  // An empty body is no body, whatever its type.
  EXPECT_EQ(BindCall(http::verb::post, "/d/x", "text/plain", "").status, 200);
}

// ---- static files

FileTree Tree() {
  // The fixed modification time makes Last-Modified predictable. It is the same instant as mod in
  // the conditional request test, so the two must change together.
  return FileTree{&orvo::embedded::router_testdata(),
                  {{"", ""}},
                  std::chrono::system_clock::from_time_t(1700000000)};
}

// Returned by pointer because a Router can be neither copied nor moved.
std::unique_ptr<Router> SpaRouter() {
  auto r = std::make_unique<Router>();
  // The "{}" in the fallback target stands for the request URI: "/calendar/week?x=1" redirects to
  // "/?redirect=/calendar/week?x=1".
  r->Add("GET", "/*", [](Ctx& c) { return FSHandler(c, Tree(), "/?redirect={}"); });
  return r;
}

TEST(Static, TreePathsRedirectsAndIndex) {
  auto rp = SpaRouter();
  const Router& r = *rp;
  // A directory without its final slash gets a 301 that adds it; a path with nothing to serve gets
  // the 307 fallback. Leading slashes and backslashes shrink to one slash in the Location, so
  // "//evil.example/.." leads to "/evil.example/../" on this server and not to another host.
  // Location is compared in every case, body and ctype only when given.
  struct Case {
    std::string target;
    int status;
    std::string location, body, ctype;
  } cases[] = {
      {"/", 200, "", "<!doctype html><p>root</p>\n", "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "", "console.log(\"app\");\n", "text/javascript; charset=utf-8"},
      {"/assets", 301, "/assets/", "", ""},
      {"/assets/", 307, "/?redirect=/assets/", "", ""},
      {"/calendar/week?x=1", 307, "/?redirect=/calendar/week?x=1", "", ""},
      {"/mockServiceWorker.js", 307, "/?redirect=/mockServiceWorker.js", "", ""},
      {"//evil.example/..", 301, "/evil.example/../", "", ""},
      {"//evil.example/../assets", 301, "/evil.example/../assets/", "", ""},
      {"/\\evil.example/../assets", 301, "/evil.example/../assets/", "", ""},
      {"/a/../assets/./app.js", 200, "", "console.log(\"app\");\n", ""},
      {"/%zz", 500, "", "", ""},
  };
  for (const auto& c : cases) {
    auto res = Call(r, http::verb::get, c.target);
    EXPECT_EQ(res.result_int(), unsigned(c.status)) << c.target;
    EXPECT_EQ(std::string(res[http::field::location]), c.location) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body) << c.target;
    }
    if (!c.ctype.empty()) {
      EXPECT_EQ(std::string(res[http::field::content_type]), c.ctype);
    }
  }
  EXPECT_EQ(CollapseLeadingSeparators("/"), "/");
  // Only the leading run counts, in any mix of backslashes and slashes: two backslashes and a
  // slash become one "/", while the inner "//" of the next check stays.
  EXPECT_EQ(CollapseLeadingSeparators("\\\\/x"), "/x");
  EXPECT_EQ(CollapseLeadingSeparators("/x//y"), "/x//y");
}

TEST(Static, ConditionalRequestsAndRanges) {
  auto rp = SpaRouter();
  const Router& r = *rp;
  std::string mod = "Tue, 14 Nov 2023 22:13:20 GMT";
  auto full = Call(r, http::verb::get, "/digits.txt");
  EXPECT_EQ(std::string(full[http::field::last_modified]), mod);
  EXPECT_EQ(std::string(full[http::field::accept_ranges]), "bytes");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body, range;
  } cases[] = {
      {{{"If-Modified-Since", mod}}, 304, "", ""},
      {{{"If-Modified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200, "0123456789", ""},
      {{{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 412, "", ""},
      {{{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {{{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=8-"}}, 206, "89", "bytes 8-9/10"},
      {{{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {{{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
      {{{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {{{"Range", "bytes=2-4"}, {"If-Range", mod}}, 206, "234", "bytes 2-4/10"},
      {{{"Range", "bytes=2-4"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}},
       200,
       "0123456789",
       ""},
  };
  for (const auto& c : cases) {
    auto res = Call(r, http::verb::get, "/digits.txt", c.headers);
    EXPECT_EQ(res.result_int(), unsigned(c.status)) << c.headers[0].second;
    // The body of a 416 is left open; its Content-Range is still checked below.
    if (c.status != 416) {
      EXPECT_EQ(res.body(), c.body) << c.headers[0].second;
    }
    EXPECT_EQ(std::string(res[http::field::content_range]), c.range) << c.headers[0].second;
  }
}

// ---- CORS and gzip

TEST(Middleware, CorsAnswersAllowedPreflightsAndStaysSilentForOthers) {
  Router r;
  CORSConfig cfg;
  cfg.AllowOrigins = {"http://localhost:7777", "app://app*"};
  cfg.AllowMethods = {"GET", "POST"};
  cfg.AllowHeaders = {"Authorization", "Content-Type"};
  cfg.AllowCredentials = true;
  cfg.ExposeHeaders = {"X-Orvo-TS"};
  r.Use(CORS(cfg));
  r.Add("GET", "/x", Echo("x"));
  // "/x" has no OPTIONS route, so the 204 has to come from the middleware. The reply names the
  // request's origin and not "*", which browsers do not accept together with credentials.
  auto pre = Call(r, http::verb::options, "/x",
                  {{"Origin", "http://localhost:7777"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.result_int(), 204u);
  EXPECT_EQ(std::string(pre[http::field::access_control_allow_origin]), "http://localhost:7777");
  EXPECT_EQ(std::string(pre[http::field::access_control_allow_credentials]), "true");
  EXPECT_EQ(std::string(pre[http::field::access_control_allow_methods]), "GET,POST");
  EXPECT_EQ(std::string(pre[http::field::access_control_allow_headers]),
            "Authorization,Content-Type");
  EXPECT_TRUE(OriginAllowed(cfg, "app://app.localhost"));
  EXPECT_FALSE(OriginAllowed(cfg, "app://other"));
  EXPECT_FALSE(OriginAllowed(cfg, "http://localhost:7778"));

  // An unlisted origin also gets 204, but without the allow headers, and the browser then blocks
  // the call by itself.
  auto other = Call(r, http::verb::options, "/x", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(other.result_int(), 204u);
  EXPECT_EQ(other.find(http::field::access_control_allow_origin), other.end());
  EXPECT_EQ(other.find(http::field::access_control_allow_credentials), other.end());

  auto simple = Call(r, http::verb::get, "/x", {{"Origin", "http://localhost:7777"}});
  EXPECT_EQ(simple.body(), "x");
  EXPECT_EQ(std::string(simple[http::field::access_control_expose_headers]), "X-Orvo-TS");
}

TEST(Middleware, GzipForClientsThatAcceptIt) {
  Router r;
  r.Use(Gzip(6));
  // 5000 equal bytes shrink greatly, so the size comparison below cannot fail because of
  // incompressible data.
  std::string big(5000, 'a');
  r.Add("GET", "/x", [big](Ctx& c) { return c.Blob(200, "text/plain", big); });
  auto plain = Call(r, http::verb::get, "/x");
  EXPECT_EQ(plain.body(), big);
  EXPECT_EQ(plain.find(http::field::content_encoding), plain.end());
  // Gzip named alone, gzip in a list with a weight, and the wildcard all count as acceptance.
  for (std::string ae : {"gzip", "deflate, gzip;q=0.5", "*"}) {
    auto z = Call(r, http::verb::get, "/x", {{"Accept-Encoding", ae}});
    EXPECT_EQ(std::string(z[http::field::content_encoding]), "gzip") << ae;
    // Must stop the test on failure, since the next lines index the first two bytes, the gzip
    // signature 0x1f 0x8b.
    ASSERT_GE(z.body().size(), 2u);
    EXPECT_EQ(uint8_t(z.body()[0]), 0x1f);
    EXPECT_EQ(uint8_t(z.body()[1]), 0x8b);
    EXPECT_LT(z.body().size(), big.size());
  }
  // A weight of 0 means "not acceptable", so naming gzip this way has to leave the body
  // uncompressed.
  auto refused = Call(r, http::verb::get, "/x", {{"Accept-Encoding", "gzip;q=0"}});
  EXPECT_EQ(refused.body(), big);
}

}  // namespace
}  // namespace orvo::engines::router
