/*
 * Drives the WebDAV handler in memory, without a socket. Serve builds a request by hand, the
 * handler parses it and calls a Recording backend, and the case compares both the response and
 * what the backend was told. An empty recorded name shows that the request was refused before any
 * backend method ran. The later tests go below the handler: they check how NewPropFindResponse
 * groups properties by status, and how ConditionalMatch reads the value of a conditional header.
 */
#include "internal/engines/web/dav/webdav/webdav.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"
#include "internal/types/errors.h"

namespace {

namespace webdav = orvo::engines::web::dav::webdav;
namespace internal = webdav::internal;
namespace engines = orvo::engines;
namespace http = boost::beast::http;
namespace trace = orvo::common::trace;
using orvo::Fail;

// Answers from what the case set, and records how it was called.
struct Recording : webdav::Backend {
  // What the backend answers.
  orvo::Error err;
  // What Copy and Move return when err is empty: true makes the handler answer 201, false 204.
  bool created = false;
  // Left empty, a PUT answers 201 without a Location header; a value becomes that header in
  // percent-encoded form.
  std::optional<webdav::Href> putHref;
  OptionsResult opts;

  // How it was called.
  std::string called;
  // Optional, so that a PropFind that never ran differs from one that ran with any depth.
  std::optional<webdav::Depth> depth;
  bool allProp = false;
  // Both stay unset until Copy or Move runs, and an unset value equals neither true nor false, so
  // a check on them also proves that the call happened. Move sets only overwrite.
  std::optional<bool> recursive, overwrite;
  std::string dest;
  // The path as the request object reports it, already decoded: the target "/x%20y" is recorded as
  // "/x y".
  std::string path;

  // The call and its arguments are recorded before err is looked at, so a case can inspect them
  // even when the backend refuses. The other methods keep the same order.
  orvo::Result<bool> Copy(const webdav::Request& r, const webdav::Href& d, bool rec,
                          bool over) override {
    Note("Copy", r);
    dest = d.Path;
    recursive = rec;
    overwrite = over;
    if (err) return Fail(err);
    return created;
  }
  orvo::Error Delete(const webdav::Request& r) override {
    Note("Delete", r);
    return err;
  }
  // Touches the response only after the error check, so a failing call leaves it to the handler to
  // write the error. The body is written for HEAD as well as GET, and since nothing is serialised
  // here, the HEAD case sees it.
  orvo::Error HeadGet(engines::Response& w, const webdav::Request& r) override {
    Note("HeadGet", r);
    if (err) return err;
    w.result(200);
    w.set(http::field::content_type, "text/plain");
    w.body() = "content of " + r.Path();
    return nullptr;
  }
  orvo::Error Mkcol(const webdav::Request& r) override {
    Note("Mkcol", r);
    return err;
  }
  orvo::Result<bool> Move(const webdav::Request& r, const webdav::Href& d, bool over) override {
    Note("Move", r);
    dest = d.Path;
    overwrite = over;
    if (err) return Fail(err);
    return created;
  }
  orvo::Result<OptionsResult> Options(const webdav::Request& r) override {
    Note("Options", r);
    if (err) return Fail(err);
    return opts;
  }
  // Answers one response for the requested path without any property, which is enough for the
  // handler to write a multistatus document. Of the request only the presence of allprop and the
  // depth are kept.
  orvo::Result<webdav::MultiStatus> PropFind(const webdav::Request& r, const webdav::PropFind& pf,
                                             webdav::Depth d) override {
    Note("PropFind", r);
    depth = d;
    allProp = pf.AllProp.has_value();
    if (err) return Fail(err);
    return internal::NewMultiStatus({internal::NewOKResponse(r.Path())});
  }
  // Echoes each property under set with status 200 and its name alone: a request with 1 inside x
  // in the namespace urn:x gets back an empty x in that namespace. This shows that the parsed body
  // reached the backend and that its answer was encoded.
  orvo::Result<internal::Response> PropPatch(const webdav::Request& r,
                                             const webdav::PropertyUpdate& pu) override {
    Note("PropPatch", r);
    if (err) return Fail(err);
    internal::Response resp = internal::NewOKResponse(r.Path());
    for (const auto& s : pu.Set)
      for (const auto& p : s.Prop.Raw)
        resp.EncodeProp(200, internal::NewRawXMLElement(*p.XMLName(), {}, {}));
    return resp;
  }
  orvo::Result<std::optional<webdav::Href>> Put(const webdav::Request& r) override {
    Note("Put", r);
    if (err) return Fail(err);
    return putHref;
  }

  // Overwrites the previous call, so only the last one is visible. That suffices because each case
  // sends a single request to its own backend.
  void Note(const char* op, const webdav::Request& r) {
    called = op;
    path = r.Path();
  }
};

// The defaults let a case name only a method. The constructor has to stay implicit, since the
// table and the calls of Serve write a request as a plain braced list.
struct Req {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The arguments are taken by value and moved into the members, so the request owns its strings
  // and a case may pass temporaries.
  Req(std::string m, std::string t = "/a/b", Headers h = {}, std::string b = {})
      : method(std::move(m)), target(std::move(t)), headers(std::move(h)), body(std::move(b)) {}
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
};

// Runs one request through the handler and returns the finished response. The response starts as
// 200, so a handler that set no status would show up as 200 in the comparison.
engines::Response Serve(webdav::Handler& h, const Req& c) {
  engines::Request req{http::verb::unknown, c.target, 11};
  // The method goes in as text because the table also sends names that are no known verb, such as
  // "propfind" in lower case; the message keeps such a name as written.
  req.method_string(c.method);
  // A later field of the same name replaces an earlier one, so a case cannot send a header twice.
  for (const auto& [k, v] : c.headers) req.set(k, v);
  req.body() = c.body;
  engines::Response res{http::status::ok, 11};
  // The context stays live for the whole call and is cancelled only after ServeHTTP has returned,
  // so cancellation plays no part in the results.
  auto [ctx, cancel] = orvo::common::WithCancel(orvo::common::Context::Background());
  h.ServeHTTP(ctx, req, res);
  cancel();
  return res;
}

// A well-formed propfind body. Cases about the depth, the media type or the method use it so that
// the body itself gives no reason for a refusal; PROPPATCH uses it as a wrong root element.
const std::string kPropname =
    R"(<?xml version="1.0"?><propfind xmlns="DAV:"><propname/></propfind>)";

// Each row sends one request and states the status, the backend method reached, the start of the
// body and, where needed, further checks on the recording or the headers. The rows cover normal
// answers, requests the handler refuses itself, and errors that come back from the backend.
TEST(Handler, DispatchesByMethod) {
  struct Case {
    std::string name;
    Req req;
    // Set on the backend before the request.
    std::function<void(Recording&)> setup;
    unsigned status;
    // Empty when the handler must refuse the request before it reaches the backend.
    std::string called;
    std::string body;  // a prefix of the body; "-" for an empty body
    std::function<void(const Recording&, const engines::Response&)> check;
  };
  // The error is traced twice, so the 412 row passes only if the handler recognises it beneath the
  // added layers. An error without a known meaning would end as 500, as in the "disk full" row.
  auto etag = [](Recording& b) { b.err = trace::Trace(trace::Trace(orvo::types::EtagError)); };
  std::vector<Case> cases = {
      {"GET is what the backend wrote",
       {"GET"},
       nullptr,
       200,
       "HeadGet",
       "content of /a/b",
       nullptr},
      {"HEAD too", {"HEAD", "/x%20y"}, nullptr, 200, "HeadGet", "content of /x y", nullptr},
      {"PUT without a location",
       {"PUT"},
       nullptr,
       201,
       "Put",
       "-",
       [](const Recording&, const engines::Response& w) {
         // Counts the field instead of reading it, because reading an absent field also gives an
         // empty string.
         EXPECT_EQ(w.count(http::field::location), 0u);
       }},
      {"PUT with a location",
       {"PUT"},
       [](Recording& b) { b.putHref = webdav::Href::FromPath("/a/new item.ics"); },
       201,
       "Put",
       "-",
       [](const Recording&, const engines::Response& w) {
         // The backend hands over the decoded path with a space; the header has to carry it as
         // %20.
         EXPECT_EQ(w[http::field::location], "/a/new%20item.ics");
       }},
      {"PUT whose entity tag does not match",
       {"PUT"},
       etag,
       412,
       "Put",
       "-",
       [](const Recording&, const engines::Response& w) {
         EXPECT_EQ(w.count(http::field::location), 0u);
       }},
      {"PUT refused by the backend",
       {"PUT"},
       [](Recording& b) { b.err = trace::Trace(internal::HTTPErrorf(409, "no parent")); },
       409,
       "Put",
       "409 Conflict: no parent\n",
       nullptr},
      {"DELETE", {"DELETE"}, nullptr, 204, "Delete", "-", nullptr},
      {"DELETE of nothing",
       {"DELETE"},
       [](Recording& b) { b.err = internal::NewHTTPError(404); },
       404,
       "Delete",
       "404 Not Found\n",
       nullptr},
      {"MKCOL", {"MKCOL"}, nullptr, 201, "Mkcol", "-", nullptr},
      {"a backend error without a code",
       {"MKCOL"},
       [](Recording& b) { b.err = trace::Error("disk full"); },
       500,
       "Mkcol",
       "disk full\n",
       nullptr},
      {"method in lower case",
       {"propfind", "/a", {{"Content-Type", "text/xml"}}, kPropname},
       nullptr,
       405,
       "",
       "405 Method Not Allowed: webdav: unsupported method\n",
       nullptr},
      {"unknown method",
       {"LOCK"},
       nullptr,
       405,
       "",
       "405 Method Not Allowed: webdav: unsupported method\n",
       nullptr},
      {"OPTIONS with a class and methods",
       {"OPTIONS"},
       [](Recording& b) {
         // The first list is appended to the fixed DAV classes 1 and 3, the second becomes the
         // Allow header.
         b.opts = {{"calendar-access"}, {"GET", "PUT"}};
       },
       204,
       "Options",
       "-",
       [](const Recording&, const engines::Response& w) {
         EXPECT_EQ(w["DAV"], "1, 3, calendar-access");
         EXPECT_EQ(w[http::field::allow], "GET, PUT");
       }},
      {"OPTIONS with empty lists",
       {"OPTIONS"},
       nullptr,
       204,
       "Options",
       "-",
       [](const Recording&, const engines::Response& w) {
         EXPECT_EQ(w["DAV"], "1, 3");
         // An absent field reads as an empty string too, so the count is what proves that Allow is
         // sent with an empty value.
         EXPECT_EQ(w.count(http::field::allow), 1u);
         EXPECT_EQ(w[http::field::allow], "");
       }},
      {"OPTIONS failing writes no header",
       {"OPTIONS"},
       [](Recording& b) { b.err = internal::NewHTTPError(403); },
       403,
       "Options",
       "403 Forbidden\n",
       [](const Recording&, const engines::Response& w) { EXPECT_EQ(w.count("DAV"), 0u); }},
      {"PROPFIND without Depth is infinity",
       {"PROPFIND", "/a/", {{"Content-Type", "application/xml"}}, kPropname},
       nullptr,
       207,
       "PropFind",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<multistatus",
       [](const Recording& b, const engines::Response& w) {
         // The request carries no Depth header, and the handler has to pass infinity on explicitly
         // instead of leaving the choice to the backend.
         EXPECT_EQ(b.depth, webdav::Depth::Infinity);
         EXPECT_EQ(w[http::field::content_type], "text/xml; charset=\"utf-8\"");
       }},
      {"PROPFIND Depth 1",
       {"PROPFIND", "/a/", {{"Content-Type", "text/xml"}, {"Depth", "1"}}, kPropname},
       nullptr,
       207,
       "PropFind",
       "<?xml",
       [](const Recording& b, const engines::Response&) {
         EXPECT_EQ(b.depth, webdav::Depth::One);
       }},
      {"PROPFIND with a bad Depth",
       {"PROPFIND", "/a/", {{"Content-Type", "text/xml"}, {"Depth", "Infinity"}}, kPropname},
       nullptr,
       400,
       "",
       "400 Bad Request: webdav: invalid Depth value\n",
       nullptr},
      {"PROPFIND without a body or its type asks for every property",
       {"PROPFIND", "/a/", {{"Depth", "0"}}, ""},
       nullptr,
       207,
       "PropFind",
       "<?xml",
       [](const Recording& b, const engines::Response&) { EXPECT_TRUE(b.allProp); }},
      {"PROPFIND of another media type",
       {"PROPFIND", "/a/", {{"Content-Type", "application/json"}}, kPropname},
       nullptr,
       400,
       "",
       "400 Bad Request: webdav: expected application/xml request\n",
       nullptr},
      {"PROPFIND that is no XML",
       {"PROPFIND", "/a/", {{"Content-Type", "text/xml"}}, "{}"},
       nullptr,
       400,
       "",
       "400 Bad Request: XML syntax error on line 1",
       nullptr},
      {"PROPFIND of another root element",
       {"PROPFIND", "/a/", {{"Content-Type", "text/xml"}}, "<propertyupdate xmlns=\"DAV:\"/>"},
       nullptr,
       400,
       "",
       "400 Bad Request: expected element type <propfind> but have <propertyupdate>\n",
       nullptr},
      {"PROPFIND refused by the backend",
       {"PROPFIND", "/a/", {{"Content-Type", "text/xml"}}, kPropname},
       [](Recording& b) { b.err = trace::Trace(internal::NewHTTPError(404)); },
       404,
       "PropFind",
       "404 Not Found\n",
       [](const Recording&, const engines::Response& w) {
         // The error text goes out as plain text, so the XML type of a multistatus answer must not
         // remain on the response.
         EXPECT_EQ(w[http::field::content_type], "text/plain; charset=utf-8");
       }},
      {"PROPPATCH",
       {"PROPPATCH",
        "/a",
        {{"Content-Type", "text/xml"}},
        "<propertyupdate xmlns=\"DAV:\"><set><prop><x xmlns=\"urn:x\">1</x></prop></set>"
        "</propertyupdate>"},
       nullptr,
       207,
       "PropPatch",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<multistatus xmlns=\"DAV:\"><response>"
       "<href>/a</href><propstat><prop><x xmlns=\"urn:x\"></x></prop>",
       nullptr},
      {"PROPPATCH with a propfind body",
       {"PROPPATCH", "/a", {{"Content-Type", "text/xml"}}, kPropname},
       nullptr,
       400,
       "",
       "400 Bad Request: expected element type <propertyupdate> but have <propfind>\n",
       nullptr},
      {"MOVE without Depth, Overwrite F",
       {"MOVE", "/a", {{"Destination", "http://h:1/b%20c"}, {"Overwrite", "F"}}},
       nullptr,
       204,
       "Move",
       "-",
       [](const Recording& b, const engines::Response&) {
         EXPECT_EQ(b.overwrite, false);
         EXPECT_EQ(b.dest, "/b c");
       }},
      {"MOVE creating",
       {"MOVE", "/a", {{"Destination", "/b"}}},
       [](Recording& b) { b.created = true; },
       201,
       "Move",
       "-",
       [](const Recording& b, const engines::Response&) { EXPECT_EQ(b.overwrite, true); }},
      {"MOVE Depth 0",
       {"MOVE", "/a", {{"Destination", "/b"}, {"Depth", "0"}}},
       nullptr,
       400,
       "",
       "400 Bad Request: webdav: only \"Depth: infinity\" is accepted in MOVE request\n",
       nullptr},
      {"MOVE Depth 1",
       {"MOVE", "/a", {{"Destination", "/b"}, {"Depth", "1"}}},
       nullptr,
       400,
       "",
       "400 Bad Request: webdav: only \"Depth: infinity\" is accepted in MOVE request\n",
       nullptr},
      {"COPY Depth 0 is not recursive",
       {"COPY", "/a", {{"Destination", "/b"}, {"Depth", "0"}}},
       [](Recording& b) { b.created = true; },
       201,
       "Copy",
       "-",
       [](const Recording& b, const engines::Response&) {
         // Depth 0 turns recursion off, and the absent Overwrite header counts as true.
         EXPECT_EQ(b.recursive, false);
         EXPECT_EQ(b.overwrite, true);
       }},
      {"COPY without Depth is recursive",
       {"COPY", "/a", {{"Destination", "/b"}, {"Overwrite", "T"}}},
       nullptr,
       204,
       "Copy",
       "-",
       [](const Recording& b, const engines::Response&) { EXPECT_EQ(b.recursive, true); }},
      {"COPY Depth 1",
       {"COPY", "/a", {{"Destination", "/b"}, {"Depth", "1"}}},
       nullptr,
       400,
       "",
       "400 Bad Request: webdav: \"Depth: 1\" is not supported in COPY request\n",
       nullptr},
      {"COPY without Destination",
       {"COPY", "/a"},
       nullptr,
       400,
       "",
       "400 Bad Request: webdav: missing Destination header in MOVE request\n",
       nullptr},
      {"MOVE with a malformed Destination",
       {"MOVE", "/a", {{"Destination", "/b%zz"}}},
       nullptr,
       400,
       "",
       "400 Bad Request: webdav: marlformed Destination header in MOVE request: parse "
       "\"/b%zz\": invalid URL escape \"%zz\"\n",
       nullptr},
      // A client's bad header is the client's fault, as for PROPFIND.
      {"COPY with a bad Overwrite",
       {"COPY", "/a", {{"Destination", "/b"}, {"Overwrite", "yes"}}},
       nullptr,
       400,
       "",
       "400 Bad Request: webdav: invalid Overwrite value\n",
       nullptr},
      {"MOVE with a bad Depth",
       {"MOVE", "/a", {{"Destination", "/b"}, {"Depth", "2"}}},
       nullptr,
       400,
       "",
       "400 Bad Request: webdav: invalid Depth value\n",
       nullptr},
      {"COPY refused by the backend",
       {"COPY", "/a", {{"Destination", "/b"}}},
       [](Recording& b) { b.err = internal::NewHTTPError(412); },
       412,
       "Copy",
       "412 Precondition Failed\n",
       nullptr},
  };
  // Every row gets a new backend and handler, so no recorded call or prepared answer carries over
  // to the next row.
  for (const auto& c : cases) {
    // Names the row in each failure message, since all rows fail on the same source lines.
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<Recording>();
    // The answers have to be in place before Serve, which runs the whole request at once.
    if (c.setup) c.setup(*backend);
    webdav::Handler h{backend};
    engines::Response w = Serve(h, c.req);
    EXPECT_EQ(w.result_int(), c.status);
    EXPECT_EQ(backend->called, c.called);
    if (c.body == "-")
      EXPECT_EQ(w.body(), "");
    else
      EXPECT_EQ(w.body().substr(0, c.body.size()), c.body) << w.body();
    // The test still shares ownership of the backend, so the recording can be read after the
    // request is done.
    if (c.check) c.check(*backend, w);
  }
}

// A default-constructed handler holds no backend and has to answer 500 in plain text instead of
// calling through it. The nosniff header tells browsers not to guess another type for that text.
TEST(Handler, WithoutBackend) {
  webdav::Handler h;
  engines::Response w = Serve(h, {"PROPFIND"});
  EXPECT_EQ(w.result_int(), 500u);
  EXPECT_EQ(w.body(), "webdav: no backend available\n");
  EXPECT_EQ(w["X-Content-Type-Options"], "nosniff");
}

// A table of two properties, one of which fails with 403.
webdav::PropFindTable Table() {
  // Resourcetype is absent here, which lets the tests see NewPropFindResponse add it. Because that
  // call changes the table it is given, each request form starts from a new one.
  webdav::PropFindTable t;
  t[internal::DisplayNameName] =
      [](const webdav::RawXMLValue&) -> orvo::Result<webdav::RawXMLValue> {
    return internal::EncodeRawXMLElement(internal::DisplayName{"Home"});
  };
  t[internal::GetETagName] = [](const webdav::RawXMLValue&) -> orvo::Result<webdav::RawXMLValue> {
    // The failure belongs to this one property: it puts getetag into a 403 group and leaves the
    // rest of the response intact.
    return Fail(internal::NewHTTPError(403));
  };
  return t;
}

// The property names of each group of the response, with its status code.
std::vector<std::pair<int, std::vector<std::string>>> Groups(const internal::Response& r) {
  std::vector<std::pair<int, std::vector<std::string>>> out;
  // The order of the groups and of the names inside them is kept, so the comparisons below check
  // order as well as content.
  for (const auto& ps : r.PropStats) {
    std::vector<std::string> names;
    for (const auto& raw : ps.Prop.Raw) {
      auto text = internal::MarshalToString(raw);
      // A property that cannot be written shows its error text in the list, so it appears as a
      // mismatch and is not lost.
      names.push_back(text ? *text : text.error().Text());
    }
    out.emplace_back(ps.Status.Code, names);
  }
  return out;
}

// Runs the three request forms, propname, allprop and prop, against the same two-property table,
// then a request with none of them.
TEST(NewPropFindResponse, PropnameAllpropAndProp) {
  using G = std::vector<std::pair<int, std::vector<std::string>>>;
  // The elements without content, as expected where only a name is answered or where a property
  // has no value.
  const std::string dn = "<displayname xmlns=\"DAV:\"></displayname>";
  const std::string et = "<getetag xmlns=\"DAV:\"></getetag>";
  const std::string rt = "<resourcetype xmlns=\"DAV:\"></resourcetype>";

  webdav::PropFindTable t = Table();
  webdav::PropFind names;
  // An element of the request is marked by its presence alone; it needs no content.
  names.PropName.emplace();
  auto r = webdav::NewPropFindResponse("/p/", names, t);
  ASSERT_TRUE(r);
  // Propname lists names without values. Getetag stands under 200 here although its function fails
  // with 403, so the outcome of that function does not count for this form.
  EXPECT_EQ(Groups(*r), (G{{200, {dn, et, rt}}}));
  EXPECT_TRUE(t.contains(internal::ResourceTypeName)) << "added to the caller's table";
  EXPECT_EQ(r->Hrefs.at(0).Path, "/p/");
  // The status of the response as a whole, separate from the status of each property group.
  EXPECT_EQ(r->Status->Code, 200);

  // Rebuilt because the previous call added resourcetype to the table.
  t = Table();
  webdav::PropFind all;
  all.AllProp.emplace();
  r = webdav::NewPropFindResponse("/p/", all, t);
  ASSERT_TRUE(r);
  // Allprop takes the values: displayname carries "Home", resourcetype is empty, and getetag moves
  // to a 403 group of its own.
  EXPECT_EQ(Groups(*r),
            (G{{200, {"<displayname xmlns=\"DAV:\">Home</displayname>", rt}}, {403, {et}}}));

  // Asked in request order: one missing from the table, one failing.
  t = Table();
  // Getetag comes first so that the order of the answer can be told from the order of the table,
  // and color has a namespace that the table does not know.
  auto req = internal::ReadXML(
      "<propfind xmlns=\"DAV:\"><prop><getetag/><displayname/><x:color xmlns:x=\"urn:x\"/>"
      "<resourcetype/></prop></propfind>");
  ASSERT_TRUE(req);
  webdav::PropFind some;
  // DecodeElement returns an error, so false means that it succeeded.
  ASSERT_FALSE(internal::DecodeElement(*req, some));
  r = webdav::NewPropFindResponse("/p/", some, t);
  ASSERT_TRUE(r);
  // Groups stand in the order in which their status first occurs: getetag opens 403, displayname
  // 200 and color 404. Resourcetype is asked for last but joins the 200 group that is already
  // open. The prefix x of the request comes back as a default namespace declaration.
  EXPECT_EQ(Groups(*r), (G{{403, {et}},
                           {200, {"<displayname xmlns=\"DAV:\">Home</displayname>", rt}},
                           {404, {"<color xmlns=\"urn:x\"></color>"}}}));

  // With none of the three elements there is nothing to answer, so the call itself fails with a
  // 400 and yields no response with an empty list.
  t = Table();
  auto none = webdav::NewPropFindResponse("/p/", webdav::PropFind{}, t);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "400 Bad Request: webdav: request missing propname, allprop or prop element");
}

TEST(ConditionalMatch, SetWildcardAndTag) {
  // An empty value stands for a header that was not sent.
  EXPECT_FALSE(webdav::ConditionalMatch{""}.IsSet());
  EXPECT_TRUE(webdav::ConditionalMatch{"*"}.IsSet());
  EXPECT_TRUE(webdav::ConditionalMatch{"*"}.IsWildcard());
  // Only the bare star is the wildcard; in quotes it is an ordinary entity tag.
  EXPECT_FALSE(webdav::ConditionalMatch{"\"*\""}.IsWildcard());
  // The quotes are removed and the space inside them is kept.
  EXPECT_EQ(*webdav::ConditionalMatch{"\"a b\""}.ETag(), "a b");
  // The W/ prefix of a weak tag stands before the opening quote, so the value is no quoted string
  // and is refused instead of being read as abc.
  auto weak = webdav::ConditionalMatch{"W/\"abc\""}.ETag();
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().Text(), "webdav: failed to unquote ETag: invalid syntax");
}

}  // namespace
