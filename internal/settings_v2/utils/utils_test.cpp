#include "internal/settings_v2/utils/utils.h"

#include <gtest/gtest.h>

#include <mutex>

namespace utils = orvo::settings_v2::utils;

namespace {

TEST(SettingsChanged, FullQueueWithoutStorerDoesNotHangTheWriter) {
  while (utils::Changed.TryRecv()) {
  }
  for (std::size_t i = 0; i < utils::ChangedCapacity; ++i) utils::SettingsChanged();
  ASSERT_EQ(utils::Changed.Len(), utils::ChangedCapacity);
  {
    // A writer signals while it holds the write lock; with no storer running
    // it must come back, and the pending tokens still mean "store".
    std::unique_lock lk(utils::ReadWriteMx);
    utils::SettingsChanged();
  }
  EXPECT_EQ(utils::Changed.Len(), utils::ChangedCapacity);
  EXPECT_TRUE(utils::ReadWriteMx.try_lock_shared());
  utils::ReadWriteMx.unlock_shared();
  while (utils::Changed.TryRecv()) {
  }
}

}  // namespace
