/*
 * Sends in-memory requests through a Router, with no socket involved, and checks how typed
 * operations bind input, answer, report errors and describe themselves. Small records declare
 * where each field travels, and Fixture registers one operation per record shape under /backend.
 * Call builds a request, serves it and returns a Reply, whose JSON the tests walk with At and
 * Text. The handlers echo their input and count their runs, so a test can tell a refused request
 * from one that reached a handler. Two tests build a Router and an API of their own, because they
 * need middlewares or conflicting registrations.
 */
#include "internal/engines/router/typed/typed.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <functional>

// Registrations that must succeed (the macros take one argument, the
// template arguments would make several).
#define EXPECT_OK(...) EXPECT_FALSE((__VA_ARGS__))
// Leaves the calling function on failure, so it fits test bodies. A constructor cannot use it,
// hence EXPECT_OK in Fixture.
#define ASSERT_OK(...) ASSERT_FALSE((__VA_ARGS__))

namespace orvo::engines::router::typed {

namespace trace = orvo::common::trace;

// Records of the shapes the webmail registers.
struct CookieIn {
  // A cookie sent with an empty value counts as missing, exactly like an absent one.
  std::string RefreshToken;
};
// Boost.Describe knows just the members listed here, so a new field has to be added to this list
// as well as to the struct.
BOOST_DESCRIBE_STRUCT(CookieIn, (), (RefreshToken))
ORVO_API_FIELDS(CookieIn, {"RefreshToken", Cookie, "RefreshToken", Required})

struct Credentials {
  std::string Username;
  std::string Password;
  int64_t Tries = 0;
};
// The record's name and the JSON name both show up in an expected error text,
// "Credentials.username", so renaming either changes the 422 message.
BOOST_DESCRIBE_STRUCT(Credentials, (), (Username, Password, Tries))
ORVO_FIELDS(Credentials, {"Username", "username", "", 0}, {"Password", "password", "", 0},
            {"Tries", "tries", "", 0})

struct LoginIn {
  Credentials Body;
};
// No ORVO_API_FIELDS follows, since Body is the sole member: it receives the JSON body and there
// is no parameter to bind.
BOOST_DESCRIBE_STRUCT(LoginIn, (), (Body))

struct Greeting {
  std::string Hello;
  // Without a value it is written as null, not left out. A handler that wants a list, even an
  // empty one, has to emplace it first.
  std::optional<std::vector<std::string>> Seen;
};
BOOST_DESCRIBE_STRUCT(Greeting, (), (Hello, Seen))
ORVO_FIELDS(Greeting, {"Hello", "hello", "", 0}, {"Seen", "seen", "", 0})

struct GreetingOut {
  // Travels as the X-Token header and never appears in the JSON, which is made from Body alone.
  std::string Token;
  Greeting Body;
};
BOOST_DESCRIBE_STRUCT(GreetingOut, (), (Token, Body))
ORVO_API_FIELDS(GreetingOut, {"Token", Header, "X-Token"})

struct SearchIn {
  std::string Authorization;
  std::string Q;
  int64_t Limit = 0;
  bool Exact = false;
};
// The order of the fields matters to the tests: problems are expected in this order, and so are
// the parameters in the OpenAPI document.
BOOST_DESCRIBE_STRUCT(SearchIn, (), (Authorization, Q, Limit, Exact))
ORVO_API_FIELDS(SearchIn, {"Authorization", Header, "Authorization", Required}, {"Q", Query, "q"},
                {"Limit", Query, "limit"}, {"Exact", Query, "exact"})

struct UploadIn {
  std::string Email;
  // Collects the parts named "files" in the order they arrive. It may stay empty, as it is not
  // marked Required.
  std::vector<FormFile> Files;
};
BOOST_DESCRIBE_STRUCT(UploadIn, (), (Email, Files))
ORVO_API_FIELDS(UploadIn, {"Email", FormField, "email", Required}, {"Files", FormFiles, "files"})

struct FileIn {
  std::string FolderKey;
  // Bounded by the signed 64-bit range: 9223372036854775807 is accepted and 9223372036854775808 is
  // refused as out of range.
  int64_t Id = 0;
  std::string Section;
};
// Each field bound to Path needs a segment of that name in the registered path, and each segment
// needs such a field. Registration fails otherwise.
BOOST_DESCRIBE_STRUCT(FileIn, (), (FolderKey, Id, Section))
ORVO_API_FIELDS(FileIn, {"FolderKey", Path, "folderKey"}, {"Id", Path, "id"},
                {"Section", Path, "section"})

struct FileOut {
  std::string ContentType;
  std::string ContentDisposition;
  // Its bytes go out unchanged rather than as JSON, so the content type comes from the ContentType
  // field above.
  RawBody Body;
};
BOOST_DESCRIBE_STRUCT(FileOut, (), (ContentType, ContentDisposition, Body))
ORVO_API_FIELDS(FileOut, {"ContentType", Header, "Content-Type"},
                {"ContentDisposition", Header, "Content-Disposition"})

namespace {

namespace http = boost::beast::http;

// Status, content type and body are copied out for short checks, while res is kept for looking up
// other headers.
struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
  Response res;
  json::value doc() const {
    auto v = common::jsoncodec::Parse(body);
    return v ? *v : json::value(nullptr);
  }
};

// Serves one request on the calling thread. The router has finished writing into out.res before
// the copies below are taken.
Reply Call(const Router& r, http::verb method, std::string target,
           std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
  Request req{method, target, 11};
  // insert adds a header next to one of the same name instead of replacing it, so a test can send
  // repeated headers.
  for (auto& [k, v] : headers) req.insert(k, v);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  Reply out;
  r.Serve(common::Context::Background(), req, out.res);
  out.status = int(out.res.result_int());
  out.contentType = std::string(out.res[http::field::content_type]);
  out.body = out.res.body();
  return out;
}

// Builds a multipart/form-data body from (name, file name, data) triples. With boundary b0,
// {"email", "", "x"} becomes the line --b0, its Content-Disposition line, an empty line, x and the
// closing --b0--, all with CRLF line ends. An empty file name makes a plain field without a
// Content-Type.
std::string Multipart(const std::string& boundary,
                      const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string b;
  for (const auto& [name, file, data] : parts) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    // "-" stands for the empty file name a browser sends for an empty input.
    if (!file.empty())
      b += "; filename=\"" + (file == "-" ? std::string() : file) +
           "\"\r\nContent-Type: application/octet-stream";
    // The first CRLF ends the last header line and the second is the empty line before the data.
    // The CRLF after the data belongs to the next boundary, not to the data.
    b += "\r\n\r\n" + data + "\r\n";
  }
  return b + "--" + boundary + "--\r\n";
}

// One API with an operation of each shape, counting the handler runs.
struct Fixture {
  // Declared before api so that it is destroyed after it. The handlers capture this, so a Fixture
  // has to stay where it was built.
  Router router;
  std::unique_ptr<API> api;
  // Counts across all operations of the fixture. A test expecting 0 thereby proves that no request
  // reached a handler.
  std::atomic<int> runs{0};
  // Content of the last file of the latest upload; each file overwrites the one before.
  std::string lastUpload;
  // Size of the request's own body while the upload handler runs. The multipart test expects 0, as
  // the files are handed over through the input instead.
  size_t lastRequestBody = 0;

  Fixture(Config cfg = {}) {
    api = std::make_unique<API>(router.NewGroup("/backend"), std::move(cfg));
    auto auth = api->Root().NewGroup("/auth");
    // The operation id is the method followed by the path as given here, without the group:
    // POST/logout, not POST/auth/logout. An Empty output is answered with 204.
    EXPECT_OK(Register<CookieIn, Empty>(auth, {"POST", "/logout", {"Auth"}, "Out", "", {}, {}},
                                        [this](OpContext&, CookieIn& in) -> Result<Empty> {
                                          runs++;
                                          EXPECT_EQ(in.RefreshToken, "abc");
                                          return Empty{};
                                        }));
    // The user name selects the outcome: "fail" returns a plain error (500), "missing" an error
    // carrying its own status (404), and other names succeed. For "joe" with 3 tries the token is
    // t-joe and the greeting joe/3.
    EXPECT_OK(Register<LoginIn, GreetingOut>(
        auth, {"POST", "/login", {"Auth"}, "In", "", {}, {}},
        [this](OpContext&, LoginIn& in) -> Result<GreetingOut> {
          runs++;
          if (in.Body.Username == "fail") return Fail(trace::Error("the store is down"));
          if (in.Body.Username == "missing") return Fail(NewHTTPError(404, "no such user"));
          GreetingOut out;
          out.Token = "t-" + in.Body.Username;
          out.Body.Hello = in.Body.Username + "/" + std::to_string(in.Body.Tries);
          return out;
        }));
    auto mail = api->Root().NewGroup("/mail");
    // Echoes the bound values as one string, so a single comparison covers all three conversions:
    // q=a%20b, limit=-7 and exact=true give "a b/-7/x". Token stays empty, which leaves X-Token
    // out of the answer.
    EXPECT_OK(Register<SearchIn, GreetingOut>(
        mail, {"GET", "/search", {"Mail"}, "Search", "", {}, {}},
        [this](OpContext&, SearchIn& in) -> Result<GreetingOut> {
          runs++;
          GreetingOut out;
          out.Body.Hello = in.Q + "/" + std::to_string(in.Limit) + "/" + (in.Exact ? "x" : "-");
          return out;
        }));
    EXPECT_OK(Register<UploadIn, GreetingOut>(
        mail, {"POST", "/send", {"Mail"}, "Send", "", {}, {}},
        [this](OpContext& ctx, UploadIn& in) -> Result<GreetingOut> {
          runs++;
          lastRequestBody = ctx.Router().Req().body().size();
          GreetingOut out;
          out.Body.Hello = in.Email;
          // Makes the list exist even when no file was sent, so that the JSON holds [] and not
          // null.
          out.Body.Seen.emplace();
          for (auto& f : in.Files) {
            auto data = f.ReadAll();
            if (!data) return Fail(data.error());
            // A file sent with an empty name and no data is still listed, as ":0".
            out.Body.Seen->push_back(f.Filename + ":" + std::to_string(f.Size));
            lastUpload = *data;
          }
          return out;
        }));
    EXPECT_OK(Register<FileIn, FileOut>(
        mail, {"GET", "/mails/{folderKey}/{id}/attachment/{section}", {"Mail"}, "File", "", {}, {}},
        [this](OpContext&, FileIn& in) -> Result<FileOut> {
          runs++;
          FileOut out;
          out.ContentType = "application/pdf";
          out.ContentDisposition = "attachment; filename=\"a.pdf\"";
          // Ends the body with a zero byte and 0xff to show that raw output is not cut at a zero
          // or treated as text. The explicit length 2 is needed because a plain literal would stop
          // at the zero.
          out.Body.Data = in.FolderKey + "|" + std::to_string(in.Id) + "|" + in.Section +
                          std::string("\0\xff", 2);
          return out;
        }));
  }
};

// Follows the keys through nested objects and returns null as soon as one is absent or its parent
// is no object. It does not index arrays; callers do that themselves. The pointer refers into v,
// so v has to outlive it.
const json::value* At(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* cur = &v;
  for (auto k : path) {
    if (!cur->is_object()) return nullptr;
    cur = cur->as_object().if_contains(k);
    if (!cur) return nullptr;
  }
  return cur;
}

std::string Text(const json::value* v) {
  return v && v->is_string() ? std::string(v->as_string()) : std::string("<none>");
}

TEST(Typed, InputChecksAnswer422ProblemsBeforeTheHandlerRuns) {
  Fixture f;
  // The data is followed by 10 bytes: CRLF, --b0-- and CRLF. The case below that drops the last 12
  // bytes therefore loses the closing boundary and the final two characters of the JSON, and the
  // part never ends.
  std::string okBody = Multipart("b0", {{"email", "", "{\"to\":1}"}});
  struct Case {
    std::string what;
    http::verb method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Where the problem lies: the source, then a dot and the name on the wire, as in query.limit.
    // A problem with the body as a whole is just "body".
    std::string location;
    std::string message;
    // The offending text as sent. An empty string here means that the case does not check the
    // value.
    std::string value;
  } cases[] = {
      {"no cookie",
       http::verb::post,
       "/backend/auth/logout",
       {},
       "",
       "cookie.RefreshToken",
       "required cookie parameter is missing",
       ""},
      {"empty cookie",
       http::verb::post,
       "/backend/auth/logout",
       {{"Cookie", "RefreshToken="}},
       "",
       "cookie.RefreshToken",
       "required cookie parameter is missing",
       ""},
      {"no header",
       http::verb::get,
       "/backend/mail/search?q=a",
       {},
       "",
       "header.Authorization",
       "required header parameter is missing",
       ""},
      {"query of a wrong type",
       http::verb::get,
       "/backend/mail/search?limit=ten",
       {{"Authorization", "Bearer x"}},
       "",
       "query.limit",
       "expected integer",
       "ten"},
      {"boolean of a wrong type",
       http::verb::get,
       "/backend/mail/search?exact=yes",
       {{"Authorization", "Bearer x"}},
       "",
       "query.exact",
       "expected boolean",
       "yes"},
      {"path of a wrong type",
       http::verb::get,
       "/backend/mail/mails/INBOX/abc/attachment/1.2",
       {},
       "",
       "path.id",
       "expected integer",
       "abc"},
      {"path beyond 64 bits",
       http::verb::get,
       "/backend/mail/mails/INBOX/9223372036854775808/attachment/1",
       {},
       "",
       "path.id",
       "integer out of range",
       "9223372036854775808"},
      {"body not JSON",
       http::verb::post,
       "/backend/auth/login",
       {{"Content-Type", "application/json"}},
       "{\"username\": ",
       "body",
       "unexpected end of JSON input",
       ""},
      {"body of a wrong type",
       http::verb::post,
       "/backend/auth/login",
       {{"Content-Type", "application/json"}},
       "{\"username\": 5}",
       "body.username",
       "json: cannot unmarshal number 5 into Go struct field Credentials.username of type string",
       ""},
      {"no body",
       http::verb::post,
       "/backend/auth/login",
       {},
       "",
       "body",
       "request body is required",
       ""},
      {"form without the required field",
       http::verb::post,
       "/backend/mail/send",
       {{"Content-Type", "multipart/form-data; boundary=b0"}},
       Multipart("b0", {{"files", "a.txt", "x"}}),
       "body.email",
       "required form field is missing",
       ""},
      {"form that ends inside a part",
       http::verb::post,
       "/backend/mail/send",
       {{"Content-Type", "multipart/form-data; boundary=b0"}},
       okBody.substr(0, okBody.size() - 12),
       "body",
       "multipart body ends inside a part",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Call(f.router, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.contentType, "application/problem+json");
    auto d = r.doc();
    EXPECT_EQ(Text(At(d, {"title"})), "Unprocessable Entity");
    // The fallback 0 makes a missing status fail the comparison instead of dereferencing null.
    EXPECT_EQ(At(d, {"status"}) ? At(d, {"status"})->as_int64() : 0, 422);
    EXPECT_EQ(Text(At(d, {"detail"})), "validation failed");
    const json::value* errs = At(d, {"errors"});
    // Has to be an ASSERT, since the next line indexes the array. A failure here ends the whole
    // test, including the cases after it.
    ASSERT_TRUE(errs && errs->is_array() && errs->as_array().size() == 1) << r.body;
    const json::value& e = errs->as_array()[0];
    EXPECT_EQ(Text(At(e, {"location"})), c.location);
    EXPECT_EQ(Text(At(e, {"message"})), c.message);
    if (!c.value.empty()) {
      EXPECT_EQ(Text(At(e, {"value"})), c.value);
    }
  }
  // One fixture serves all cases, so this single check covers the whole table.
  EXPECT_EQ(f.runs, 0);
}

TEST(Typed, EveryRefusalOfOneRequestIsListed) {
  Fixture f;
  auto r = Call(f.router, http::verb::get, "/backend/mail/search?limit=x&exact=2");
  ASSERT_EQ(r.status, 422);
  std::vector<std::string> locations;
  // Kept in a variable because the loop walks pointers into it; a temporary document would be gone
  // before the first iteration.
  auto d = r.doc();
  for (const auto& e : At(d, {"errors"})->as_array())
    locations.push_back(Text(At(e, {"location"})));
  // The missing header and both unparsable queries are reported together, so binding goes on after
  // the first problem. The order is that of the fields in SearchIn.
  EXPECT_EQ(locations,
            (std::vector<std::string>{"header.Authorization", "query.limit", "query.exact"}));
  EXPECT_EQ(f.runs, 0);
}

TEST(Typed, OutputsAre204WithoutBodyJSONOrRawBytesWithTheirHeaders) {
  Fixture f;
  // The wanted cookie comes second, so the header has to be split into its pairs. The handler
  // itself checks that the value is "abc".
  auto r = Call(f.router, http::verb::post, "/backend/auth/logout",
                {{"Cookie", "other=1; RefreshToken=abc"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");

  // One request covers three tolerances: a charset after the media type, a key in another letter
  // case and an unknown key, which is ignored.
  r = Call(f.router, http::verb::post, "/backend/auth/login",
           {{"Content-Type", "application/json; charset=utf-8"}},
           R"({"USERNAME":"joe","tries":3,"unknown":[1]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  // Compares the exact text, so the order of the keys and the explicit null are part of what is
  // checked.
  EXPECT_EQ(r.body, R"({"hello":"joe/3","seen":null})");
  EXPECT_EQ(r.res["X-Token"], "t-joe");

  r = Call(f.router, http::verb::get, "/backend/mail/search?q=a%20b&limit=-7&exact=true",
           {{"Authorization", "Bearer x"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"hello":"a b/-7/x","seen":null})");
  // An empty header value writes no header.
  EXPECT_EQ(r.res.find("X-Token"), r.res.end());

  // The escaped slash must not split the folder name: the route still matches with Sent%2FOld as
  // one segment, and the handler receives Sent/Old. The id is the largest one that fits.
  r = Call(f.router, http::verb::get,
           "/backend/mail/mails/Sent%2FOld/9223372036854775807/attachment/1.2,3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/pdf");
  EXPECT_EQ(r.res["Content-Disposition"], "attachment; filename=\"a.pdf\"");
  // The length is given because of the zero byte: 8 + 1 + 19 + 1 + 5 characters of text and the 2
  // raw bytes make 36.
  EXPECT_EQ(r.body, std::string("Sent/Old|9223372036854775807|1.2,3\0\xff", 36));
  EXPECT_EQ(f.runs, 4);
}

TEST(Typed, HandlerErrorsAre500WithTheFullTextOrTheirOwnStatus) {
  Fixture f;
  // No Content-Type is sent, and the body is still read as JSON; a wrong type, in contrast, is
  // refused with 415.
  auto r = Call(f.router, http::verb::post, "/backend/auth/login", {}, R"({"username":"fail"})");
  EXPECT_EQ(r.status, 500);
  auto d = r.doc();
  EXPECT_EQ(Text(At(d, {"title"})), "Internal Server Error");
  EXPECT_EQ(Text(At(d, {"detail"})), "unexpected error occurred");
  std::string msg = Text(At(d.as_object()["errors"].as_array()[0], {"message"}));
  // rfind with position 0 tests for a prefix. Only the start is fixed, since the trace that
  // follows depends on where the error arose.
  EXPECT_EQ(msg.rfind("the store is down \n\nTRACE: \n", 0), 0u) << msg;

  r = Call(f.router, http::verb::post, "/backend/auth/login", {}, R"({"username":"missing"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Text(At(r.doc(), {"detail"})), "no such user");
  // An error with its own status puts its text in detail and carries no list of errors, unlike the
  // 500 above.
  EXPECT_EQ(At(r.doc(), {"errors"}), nullptr);
}

TEST(Typed, MultipartFilesAreKeptAsideAndTheBodyIsBounded) {
  Config cfg;
  // Three parts are the most that pass: the first upload below has exactly three, and the case
  // with four is answered 413.
  cfg.MaxMultipartParts = 3;
  cfg.MaxMultipartBytes = 4096;
  Fixture f(cfg);
  // Fills 2000 bytes with a pattern that steps by 7. As 7 is odd, each of the 256 byte values
  // occurs, zero, CR and LF included, but CR is never directly followed by LF. The replacement
  // keeps the length at 2000.
  std::string data(2000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + 3);
  // A part's data may hold what looks like a boundary without the line end.
  data.replace(100, 6, "--b1x-");
  // The boundary is quoted in the header and bare in the body, so the quotes have to be removed
  // before matching.
  auto r = Call(f.router, http::verb::post, "/backend/mail/send",
                {{"Content-Type", "multipart/form-data; boundary=\"b1\""}},
                Multipart("b1", {{"email", "", "{\"to\":\"a@b\"}"},
                                 {"files", "one.bin", data},
                                 {"files", "-", ""}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"hello":"{\"to\":\"a@b\"}","seen":["one.bin:2000",":0"]})");
  // The last file of this upload is the empty one, so it has replaced the data of one.bin. The
  // next request sends one.bin last in order to compare its bytes.
  EXPECT_EQ(f.lastUpload, "");
  EXPECT_EQ(f.lastRequestBody, 0u);

  r = Call(f.router, http::verb::post, "/backend/mail/send",
           {{"Content-Type", "multipart/form-data; boundary=b1"}},
           Multipart("b1", {{"email", "", "x"}, {"files", "one.bin", data}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(f.lastUpload, data);

  struct Case {
    std::string what;
    std::string ctype;
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {"too many parts", "multipart/form-data; boundary=b1",
       Multipart("b1", {{"email", "", "x"}, {"a", "", ""}, {"b", "", ""}, {"c", "", ""}}), 413,
       "too many parts in the multipart body"},
      {"too large", "multipart/form-data; boundary=b1",
       Multipart("b1", {{"email", "", std::string(5000, 'x')}}), 413, "request body is too large"},
      {"not multipart", "application/json", "{}", 415, "expected a multipart/form-data body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r2 =
        Call(f.router, http::verb::post, "/backend/mail/send", {{"Content-Type", c.ctype}}, c.body);
    EXPECT_EQ(r2.status, c.status);
    EXPECT_EQ(Text(At(r2.doc(), {"detail"})), c.detail);
  }
  // The two accepted uploads ran the handler; the three refused ones did not.
  EXPECT_EQ(f.runs, 2);
}

TEST(Typed, JSONBodiesAreBoundedAndMustBeJSON) {
  Config cfg;
  cfg.MaxJSONBodyBytes = 64;
  Fixture f(cfg);
  // The body is 13 + 80 + 2 = 95 bytes long, above the cap of 64.
  auto r = Call(f.router, http::verb::post, "/backend/auth/login",
                {{"Content-Type", "application/json"}},
                R"({"username":")" + std::string(80, 'x') + "\"}");
  EXPECT_EQ(r.status, 413);
  // At 16 bytes this body is well within the cap, so the refusal comes from its content type
  // alone.
  r = Call(f.router, http::verb::post, "/backend/auth/login", {{"Content-Type", "text/plain"}},
           R"({"username":"a"})");
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(Text(At(r.doc(), {"title"})), "Unsupported Media Type");
  EXPECT_EQ(f.runs, 0);
}

TEST(Typed, GroupMiddlewaresRunBeforeTheInputIsRead) {
  Router router;
  API api(router.NewGroup("/backend"), {});
  auto outer = api.Root().NewGroup("/p");
  std::vector<std::string> order;
  // A middleware goes on by calling next. This one always does, and it records the operation id,
  // which is GET/s without the groups /p and /q.
  outer.UseMiddleware([&](OpContext& ctx, const Next& next) {
    order.push_back("outer " + ctx.Op().OperationID);
    next(ctx);
  });
  auto inner = outer.NewGroup("/q");
  inner.UseMiddleware([&](OpContext& ctx, const Next& next) {
    order.push_back("inner");
    // Returning without calling next stops the operation here, so the error written above the
    // return is the whole answer.
    if (ctx.Router().Header("X-Pass") != "1") {
      WriteErr(api, ctx, 401, "Invalid token",
               std::vector<orvo::Error>{trace::Error("Invalid token")});
      return;
    }
    // Stored as a std::string, the type the handler asks for, and under the same key. The handler
    // dereferences the result unchecked, relying on this middleware having run.
    ctx.Router().Set("user", std::string("joe@example.org"));
    next(ctx);
  });
  std::string seen;
  ASSERT_OK(Register<SearchIn, Empty>(inner, {"GET", "/s", {}, "", "", {}, {}},
                                      [&](OpContext& ctx, SearchIn&) -> Result<Empty> {
                                        seen = *ctx.Router().GetAs<std::string>("user");
                                        return Empty{};
                                      }));
  // The request also lacks the required Authorization header. Getting 401 rather than 422 shows
  // that the middlewares come before the input is bound.
  auto r = Call(router, http::verb::get, "/backend/p/q/s");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Text(At(r.doc(), {"detail"})), "Invalid token");
  std::string msg = Text(At(r.doc().as_object()["errors"].as_array()[0], {"message"}));
  EXPECT_EQ(msg.rfind("Invalid token \n\nTRACE: \n", 0), 0u) << msg;
  // Checked before the second call, which appends its own two entries to order.
  EXPECT_EQ(order, (std::vector<std::string>{"outer GET/s", "inner"}));
  EXPECT_EQ(seen, "");
  // Past the middleware the input is bound, so Authorization has to be present this time.
  r = Call(router, http::verb::get, "/backend/p/q/s", {{"X-Pass", "1"}, {"Authorization", "B"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(seen, "joe@example.org");
}

TEST(Typed, RegistrationRefusesTakenIdsAndRoutesAndUndeclaredPathSegments) {
  Router router;
  API api(router.NewGroup("/backend"), {});
  auto a = api.Root().NewGroup("/a");
  auto b = api.Root().NewGroup("/b");
  auto ok = [](OpContext&, CookieIn&) -> Result<Empty> { return Empty{}; };
  auto file = [](OpContext&, FileIn&) -> Result<Empty> { return Empty{}; };
  // These two succeed and set up the conflicts below. They share a path but differ in method,
  // which makes both the ids and the routes distinct.
  EXPECT_OK(Register<CookieIn, Empty>(a, {"POST", "/x", {}, "", "", {}, {}}, ok));
  EXPECT_OK(Register<CookieIn, Empty>(a, {"GET", "/x", {}, "", "", {}, {}}, ok));
  struct Case {
    std::string what;
    Group g;
    std::string method, path;
    std::string error;
  } cases[] = {
      {"the same id in another group", b, "POST", "/x", "duplicate operation id POST/x"},
      {"the same id in the same group", a, "GET", "/x", "duplicate operation id GET/x"},
      {"a route taken under another id", api.Root(), "POST", "/a/x",
       "operation POST/a/x: the route POST /backend/a/x is taken"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Ids are unique across the whole API, not per group: /backend/b/x is a free route, yet POST/x
    // is taken. The third case is the reverse, with the new id POST/a/x but the route that group a
    // already uses.
    auto err = Register<CookieIn, Empty>(c.g, {c.method, c.path, {}, "", "", {}, {}}, ok);
    // UnTrace strips the trace, so the message can be compared in full.
    EXPECT_EQ(trace::UnTrace(err).Text(), c.error);
  }
  // FileIn declares folderKey, id and section, and this path lacks the last. The next registration
  // tests the opposite, a segment that the input does not declare.
  auto err = Register<FileIn, Empty>(a, {"GET", "/f/{folderKey}/{id}", {}, "", "", {}, {}}, file);
  EXPECT_EQ(trace::UnTrace(err).Text(),
            "operation GET/f/{folderKey}/{id}: the path has no segment {section}");
  err = Register<CookieIn, Empty>(a, {"GET", "/f/{id}", {}, "", "", {}, {}}, ok);
  EXPECT_EQ(trace::UnTrace(err).Text(),
            "operation GET/f/{id}: the input declares no path parameter id");
  // Refused operations are not served.
  EXPECT_EQ(Call(router, http::verb::get, "/backend/f/1").status, 404);
}

TEST(Typed, TheDocumentDescribesEveryOperationAndParameter) {
  Fixture f;
  auto doc = f.api->OpenAPI();
  EXPECT_EQ(Text(At(doc, {"openapi"})), "3.1.0");
  struct Op {
    std::string path, method, id;
    std::vector<std::string> params;  // "in:name:required"
    // Empty means that the operation takes no body, in which case the document is not checked for
    // one.
    std::string bodyType;
    std::string response;
  } ops[] = {
      {"/backend/auth/logout", "post", "POST/logout", {"cookie:RefreshToken:1"}, "", "204"},
      {"/backend/auth/login", "post", "POST/login", {}, "application/json", "200"},
      {"/backend/mail/search",
       "get",
       "GET/search",
       {"header:Authorization:1", "query:q:0", "query:limit:0", "query:exact:0"},
       "",
       "200"},
      {"/backend/mail/send", "post", "POST/send", {}, "multipart/form-data", "200"},
      {"/backend/mail/mails/{folderKey}/{id}/attachment/{section}",
       "get",
       "GET/mails/{folderKey}/{id}/attachment/{section}",
       {"path:folderKey:1", "path:id:1", "path:section:1"},
       "",
       "200"},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.id);
    const json::value* o = At(doc, {"paths", op.path, op.method});
    ASSERT_TRUE(o);
    EXPECT_EQ(Text(At(*o, {"operationId"})), op.id);
    std::vector<std::string> params;
    // An operation without parameters may leave the list out; params then stays empty and equals
    // the empty expectation, as for login.
    if (const auto* ps = At(*o, {"parameters"}))
      for (const auto& p : ps->as_array())
        params.push_back(Text(At(p, {"in"})) + ":" + Text(At(p, {"name"})) + ":" +
                         (At(p, {"required"})->as_bool() ? "1" : "0"));
    EXPECT_EQ(params, op.params);
    if (!op.bodyType.empty()) {
      EXPECT_TRUE(At(*o, {"requestBody", "content", op.bodyType}));
    }
    EXPECT_TRUE(At(*o, {"responses", op.response}));
    EXPECT_TRUE(At(*o, {"responses", "default", "content", "application/problem+json"}));
  }
  // ops[4] is the attachment operation and ops[3] the upload, so the rows of the table cannot be
  // reordered without changing these indexes. Parameter 1 is id.
  const json::value* id = At(doc, {"paths", ops[4].path, "get", "parameters"});
  EXPECT_EQ(Text(At(id->as_array()[1], {"schema", "format"})), "int64");
  // Files is absent from the list because just Email is marked Required.
  EXPECT_EQ(json::serialize(*At(doc, {"paths", ops[3].path, "post", "requestBody", "content",
                                      "multipart/form-data", "schema", "required"})),
            R"(["email"])");
  const json::value* headers =
      At(doc, {"paths", ops[4].path, "get", "responses", "200", "headers"});
  ASSERT_TRUE(headers);
  EXPECT_TRUE(At(*headers, {"Content-Type"}) && At(*headers, {"Content-Disposition"}));
  EXPECT_EQ(
      json::serialize(*At(doc, {"components", "schemas", "Greeting"})),
      R"({"type":"object","properties":{"hello":{"type":"string"},"seen":{"type":["array","null"],"items":{"type":"string"}}}})");

  // OpenAPI 3.0 has no type lists, so the same optional field that 3.1 writes as ["array","null"]
  // becomes an array with nullable set.
  auto d30 = f.api->OpenAPI30();
  EXPECT_EQ(Text(At(d30, {"openapi"})), "3.0.3");
  EXPECT_EQ(json::serialize(*At(d30, {"components", "schemas", "Greeting", "properties", "seen"})),
            R"({"type":"array","items":{"type":"string"},"nullable":true})");
}

TEST(Typed, TheDocumentIsServedAsJSONAndYAMLAndTheSchemasOneByOne) {
  Fixture f;
  auto j = Call(f.router, http::verb::get, "/backend/openapi.json");
  ASSERT_EQ(j.status, 200);
  // Compares parsed values, so the order of the keys in the served text does not matter.
  EXPECT_EQ(j.doc(), f.api->OpenAPI());
  auto j30 = Call(f.router, http::verb::get, "/backend/openapi-3.0.json");
  EXPECT_EQ(j30.doc(), f.api->OpenAPI30());
  for (std::string p : {"/backend/openapi.yaml", "/backend/openapi-3.0.yaml"}) {
    auto y = Call(f.router, http::verb::get, p);
    ASSERT_EQ(y.status, 200);
    // Load throws on malformed YAML, which fails the test. The lookups then show that nested maps,
    // lists and booleans survive the conversion.
    YAML::Node n = YAML::Load(y.body);
    EXPECT_EQ(n["info"]["title"].as<std::string>(), "API");
    EXPECT_EQ(n["paths"]["/backend/auth/logout"]["post"]["operationId"].as<std::string>(),
              "POST/logout");
    EXPECT_TRUE(n["paths"]["/backend/auth/logout"]["post"]["parameters"][0]["required"].as<bool>());
  }
  auto s = Call(f.router, http::verb::get, "/backend/schemas/GreetingOut.json");
  EXPECT_EQ(s.status, 404);  // an output record is no schema: its Body is
  // The error records have schemas too, though no operation here names them. The reference inside
  // has to carry the /backend prefix, so that a client can fetch it as it stands.
  s = Call(f.router, http::verb::get, "/backend/schemas/ErrorModel.json");
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(Text(At(s.doc(), {"properties", "errors", "items", "$ref"})),
            "/backend/schemas/ErrorDetail.json");
}

}  // namespace
}  // namespace orvo::engines::router::typed
