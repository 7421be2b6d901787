/*
 * Checks the exact bytes of the envelope replies and the lookups of request values. Answer runs
 * one helper on a bare request context, without a router, and collects what it wrote. The table
 * then compares status, body and content type for each helper.
 */
#include "internal/engines/ui/tools/tools.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"

namespace orvo::engines::ui::tools {
namespace {

namespace http = boost::beast::http;
namespace trace = orvo::common::trace;

struct Reply {
  unsigned status;
  std::string body, ctype;
};

Reply Answer(const std::function<orvo::Error(Ctx&)>& f) {
  engines::Request req{http::verb::get, "/", 11};
  engines::Response res;
  Ctx c(common::Context::Background(), req, res);
  // The error helpers must return no error either: the failure is in the reply, and only a failed
  // write would be returned.
  EXPECT_FALSE(f(c));
  return {res.result_int(), res.body(), std::string(res[http::field::content_type])};
}

TEST(Envelope, DataErrorsAndFixedStatuses) {
  // Bodies are compared as text, so the order of the keys counts too. A total of 0 disappears from
  // the envelope, while an empty list stays as [].
  struct Case {
    std::string name;
    std::function<orvo::Error(Ctx&)> f;
    unsigned status;
    std::string body;
  } cases[] = {
      {"no result", [](Ctx& c) { return ServeData(c); }, 200, R"({"error":"","result":null})"},
      {"total 0", [](Ctx& c) { return ServeData(c, std::vector<int>{}, 0); }, 200,
       R"({"error":"","result":[]})"},
      {"total 7",
       [](Ctx& c) {
         // The total is independent of the list's length: two items are sent with a total of 7.
         return ServeData(c, std::vector<int>{1, 2}, 7);
       },
       200, R"({"error":"","result":[1,2],"total":7})"},
      {"true", [](Ctx& c) { return ServeData(c, true); }, 200, R"({"error":"","result":true})"},
      {"traced", [](Ctx& c) { return ServeError(c, trace::Trace(trace::Error("inner text"))); },
       422, R"({"error":"inner text","result":[]})"},
      {"wrapped twice",
       [](Ctx& c) {
         // Only a trace layer is stripped. The message that Errorf composed stays whole, so the
         // reply says "outer: inner" and not just "inner".
         return ServeError(c, trace::Errorf("outer: {}", orvo::W(orvo::NewError("inner"))));
       },
       422, R"({"error":"outer: inner","result":[]})"},
      {"lines", [](Ctx& c) { return ServeError(c, orvo::NewError("one\ntwo")); }, 422,
       R"({"error":"one\ntwo","result":[]})"},
      {"400", Serve400, 400, R"({"error":"Bad Request","result":[]})"},
      {"401", Serve401, 401, R"({"error":"Unauthorized","result":[]})"},
      {"403", Serve403, 403, R"({"error":"Forbidden","result":[]})"},
      {"404", Serve404, 404, R"({"error":"Not Found","result":[]})"},
      {"405", Serve405, 405, R"({"error":"Method Not Allowed","result":[]})"},
      {"500", Serve500, 500, R"({"error":"Internal Server Error","result":[]})"},
  };
  for (const auto& c : cases) {
    auto r = Answer(c.f);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.ctype, "application/json") << c.name;
  }
}

TEST(Envelope, RequestValuesAndTheBoundRouterContext) {
  engines::Request req{http::verb::get, "/", 11};
  engines::Response res;
  Ctx c(common::Context::Background(), req, res);
  // With no value set the answer must be false, so a request that passed no guard does not count
  // as an admin's.
  EXPECT_FALSE(IsAdmin(c));
  c.Set("isAdmin", true);
  EXPECT_TRUE(IsAdmin(c));
  // Binds the address of c just as the middleware does, so the lookup must yield the same object
  // and not a copy.
  auto bound = common::WithValue(c.Context(), kRouterCtxKey, &c);
  EXPECT_EQ(&GetRouterCtx(bound), &c);
  // A context without the binding must throw, not return some default.
  EXPECT_THROW(GetRouterCtx(common::Context::Background()), std::logic_error);
}

}  // namespace
}  // namespace orvo::engines::ui::tools
