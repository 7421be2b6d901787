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

TEST(Frontend, ApplicationFiles) {
  const auto& fs = *Frontend().fs;
  auto page = fs.Get("frontend/dist/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>Orvo</title>"), std::string_view::npos);
  for (auto ref : {R"(src="/assets/app.js")", R"(href="/assets/app.css")", R"(id="app")"})
    EXPECT_NE(page->find(ref), std::string_view::npos) << ref;
  for (auto name :
       {"frontend/dist/assets/app.js", "frontend/dist/assets/app.css", "frontend/dist/favicon.ico"})
    EXPECT_TRUE(fs.Get(name)) << name;
  // The logo is a 200 x 200 PNG: the width and height of its header chunk.
  auto logo = fs.Get("frontend/dist/assets/logo.png");
  ASSERT_TRUE(logo);
  ASSERT_GT(logo->size(), 24u);
  EXPECT_EQ(logo->substr(1, 3), "PNG");
  EXPECT_EQ(logo->substr(16, 8), std::string_view("\0\0\0\xc8\0\0\0\xc8", 8));
  EXPECT_FALSE(fs.Get("frontend/dist/mockServiceWorker.js"));
}

}  // namespace
}  // namespace orvo::engines::zarn::client
