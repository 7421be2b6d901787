/*
 * Checks two refusals of the queue look-up GetPlugin: a name the pool does not hold, and a plugin
 * that has the queue type but no queue interface. The test builds its own pool and publishes it
 * through the global pool::Pool.
 */
#include "internal/plugins/smtpqueue/plugin.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"
#include "internal/plugins/pool/pool.h"

namespace orvo::plugins::smtpqueue {
namespace {

namespace trace = common::trace;

inline constexpr std::string_view kOther = "otherQueue";

// A plugin registered under the queue type that offers no queue interface.
class NotAQueue : public base::NamedPlugin<base::Plugin, kOther, kOther, base::TypeSmtpQueue> {
 public:
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override { return nullptr; }
  bool Init(const Context&) override { return true; }
};

TEST(SmtpQueueGetPlugin, RefusesUnknownNamesAndOtherInterfaces) {
  auto ctx = Context::Background();
  auto p = pool::NewPluginPool();
  ASSERT_FALSE(p->Set(std::string(kOther), base::TypeSmtpQueue, std::make_shared<NotAQueue>()));
  // GetPlugin is given only a context and a name, so the pool has to be in the global before the
  // loop.
  pool::Pool.store(p);
  struct Case {
    std::string name;
    orvo::Error want;
  } cases[] = {{"pgsqlSmtpQueue", pool::ErrPluginsNoSuchPlugin},
               {std::string(kOther), ErrUnsupportedPlugin}};
  for (const auto& c : cases) {
    auto got = GetPlugin(ctx, c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(trace::Is(got.error(), c.want)) << c.name << ": " << got.error().Text();
    // Traced: the trail names this lookup.
    EXPECT_NE(got.error().Text().find("TRACE"), std::string::npos) << c.name;
  }
  // Takes the test's pool out of the global again, so that it does not outlive this test there.
  pool::Pool.store(nullptr);
}

}  // namespace
}  // namespace orvo::plugins::smtpqueue
