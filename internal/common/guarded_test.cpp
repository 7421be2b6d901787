#include "internal/common/guarded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

namespace orvo::common {
namespace {

// Readers that copy the pointer and keep their copies while another thread
// replaces it: the shape of a pool closed by a cancelled context while
// sessions still hold it. ThreadSanitizer, which runs this program, reports
// a replacement not ordered after the readers' copies (as it does for the
// library's std::atomic<std::shared_ptr> here); a reader that drops its
// copy at once would order them through the count of references.
TEST(AtomicShared, ReadersAndAReplacerSeeWholeValues) {
  AtomicShared<int> cell(std::make_shared<int>(0));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      std::deque<std::shared_ptr<int>> held;
      int last = 0;
      while (!stop.load()) {
        auto p = cell.load();
        if (!p) continue;
        // The writer only ever grows the value.
        if (*p < last) torn++;
        last = *p;
        held.push_back(std::move(p));
        if (held.size() > 64) held.pop_front();
      }
    });
  for (int v = 1; v <= 20000; ++v) {
    if (v % 3 == 0) cell.store(std::make_shared<int>(v));
    else if (v % 3 == 1) cell.exchange(std::make_shared<int>(v));
    else cell = std::make_shared<int>(v);
  }
  cell.exchange(nullptr);
  stop = true;
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(cell.load(), nullptr);
}

TEST(AtomicShared, CompareExchangeReplacesOnlyTheExpectedValue) {
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
  AtomicShared<int> cell(a);
  std::shared_ptr<int> expected = b;
  EXPECT_FALSE(cell.compare_exchange_strong(expected, std::make_shared<int>(3)));
  EXPECT_EQ(expected, a);  // now the present value
  EXPECT_EQ(cell.load(), a);
  EXPECT_TRUE(cell.compare_exchange_strong(expected, b));
  EXPECT_EQ(expected, a);
  EXPECT_EQ(std::shared_ptr<int>(cell), b);
}

}  // namespace
}  // namespace orvo::common
