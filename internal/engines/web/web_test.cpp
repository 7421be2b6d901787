/*
 * Checks the DAV engine without opening a port: once by loading it with no settings database, once
 * by comparing the routes of a router built directly.
 */
#include "internal/engines/web/web.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::engines::web {
namespace {

TEST(DAVEngine, StartsNothingWithoutASettingsDatabase) {
  // The settings pointer is global to the process, so it is put back at the end for the tests that
  // follow.
  auto saved = plugins::settingsdb::Settings.exchange(nullptr);
  Engine e(Stores{});
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  // Load returns an error value, so false means success.
  EXPECT_FALSE(e.Load(ctx));
  cancel();
  e.WaitExit();
  plugins::settingsdb::Settings.store(saved);
}

TEST(DAVEngine, TheRouteTable) {
  // Empty stores are enough, since the routes are only listed and no request is served.
  auto r = davRouter(common::Context::Background(), Stores{});
  std::map<std::string, std::set<std::string>> methods;
  for (const auto& route : r->Routes()) methods[route.Path].insert(route.Method);
  const std::set<std::string> dav = {"GET",   "POST",     "PUT",       "PATCH",
                                     "HEAD",  "OPTIONS",  "DELETE",    "CONNECT",
                                     "TRACE", "PROPFIND", "PROPPATCH", "REPORT"};
  // The whole map is compared, so an additional route or method fails the test just as a missing
  // one does. The frontend is set as the handler for unmatched requests and is therefore not
  // listed.
  EXPECT_EQ(methods, (std::map<std::string, std::set<std::string>>{
                         {"/backend/ping", {"GET"}},
                         {"/backend/shared/free_time/:token", {"GET"}},
                         {"/backend/shared/events/approval/:token", {"GET", "POST"}},
                         {"/.well-known/caldav", dav},
                         {"/caldav/*path", dav},
                         {"/.well-known/carddav", dav},
                         {"/carddav/*path", dav},
                     }));
}

}  // namespace
}  // namespace orvo::engines::web
