/*
 * Sends requests through a real router with one DAV route and the frontend as the catch-all behind
 * it, then checks status, Location and, for the 500, the empty body.
 */
#include "internal/engines/ui/dav_tools/dav_tools.h"

#include <gtest/gtest.h>

namespace orvo::engines::ui::dav_tools {
namespace {

namespace http = boost::beast::http;

TEST(DavFrontend, TheAdministrationFrontendBehindTheDavRoutes) {
  router::Router r;
  r.Add("GET", "/.well-known/caldav", [](Ctx& c) { return ServeData(c, true); });
  r.Add("GET", "/*", Frontend);
  // A directory without its slash gets 301 to the slashed form, which is no file and so goes 307.
  // The query stays raw: 1%202 is not decoded in the Location.
  struct Case {
    std::string target;
    unsigned status;
    std::string location;
  } cases[] = {
      {"/", 200, ""},
      {"/assets/app.js", 200, ""},
      {"/assets", 301, "/assets/"},
      {"/assets/", 307, "/?redirect=/assets/"},
      {"/calendar/week", 307, "/?redirect=/calendar/week"},
      {"/calendar/week?d=1%202", 307, "/?redirect=/calendar/week?d=1%202"},
      {"/%zz", 500, ""},
  };
  for (const auto& c : cases) {
    engines::Request req{http::verb::get, c.target, 11};
    engines::Response res;
    r.Serve(common::Context::Background(), req, res);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    EXPECT_EQ(std::string(res[http::field::location]), c.location) << c.target;
    if (c.status == 500) {
      EXPECT_EQ(res.body(), "") << c.target;
    }
  }
}

}  // namespace
}  // namespace orvo::engines::ui::dav_tools
