#include "internal/settings_v2/utils/utils.h"

#include <gtest/gtest.h>

#include <thread>

namespace utils = orvo::settings_v2::utils;
using orvo::common::Clock;
using orvo::common::Context;

namespace {

std::size_t TakeAll() {
  return utils::Tx.Write([](utils::TxState& tx) { return tx.TakeAll(); });
}

TEST(SettingsChanged, FullQueueWithoutStorerDoesNotHangTheWriter) {
  TakeAll();
  utils::Tx.Write([](utils::TxState& tx) {
    for (std::size_t i = 0; i < utils::ChangedCapacity; ++i) tx.SettingsChanged();
    ASSERT_EQ(tx.Pending(), utils::ChangedCapacity);
    // A writer signals while it holds the write lock; with no storer running
    // it must come back, and the pending tokens still mean "store".
    tx.SettingsChanged();
    EXPECT_EQ(tx.Pending(), utils::ChangedCapacity);
  });
  EXPECT_TRUE(utils::Tx.TryWrite([](utils::TxState&) {}));
  // The storer's wait looks at the tokens and leaves them.
  EXPECT_TRUE(utils::WaitChanged(Context::Background()));
  EXPECT_EQ(TakeAll(), utils::ChangedCapacity);
}

TEST(SettingsChanged, TheStorersWaitEndsOnATokenTheContextOrTheTime) {
  TakeAll();
  std::jthread writer([] { utils::Tx.Write([](utils::TxState& tx) { tx.SettingsChanged(); }); });
  EXPECT_TRUE(utils::WaitChanged(Context::Background()));
  writer.join();
  EXPECT_EQ(TakeAll(), 1u);

  auto [ended, cancel] = orvo::common::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(utils::WaitChanged(ended));
  EXPECT_FALSE(utils::WaitChanged(Context::Background(), Clock::now()));
}

}  // namespace
