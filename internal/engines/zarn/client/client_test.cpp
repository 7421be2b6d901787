#include "internal/engines/zarn/client/client.h"

#include <gtest/gtest.h>

#include "internal/engines/zarn/server/server.h"
#include "internal/plugins/settingsdb/plugin.h"

namespace orvo::engines::zarn::client {
namespace {

// Without a settings database neither engine starts a server: Load
// succeeds and WaitExit returns although the pass goes on.
TEST(Engines, IdleWithoutSettingsDatabase) {
  ASSERT_EQ(plugins::settingsdb::Settings.load(), nullptr);
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  Engine web;
  server::Engine desktop;
  EXPECT_FALSE(web.Load(ctx));
  EXPECT_FALSE(desktop.Load(ctx));
  web.WaitExit();
  desktop.WaitExit();
  cancel();
}

TEST(Frontend, PlaceholderOnly) {
  const auto& fs = *Frontend().fs;
  auto page = fs.Get("frontend/dist/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("webmail application is not installed"), std::string_view::npos);
  EXPECT_FALSE(fs.Get("frontend/dist/mockServiceWorker.js"));
}

}  // namespace
}  // namespace orvo::engines::zarn::client
