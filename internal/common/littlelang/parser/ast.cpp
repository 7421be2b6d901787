#include "internal/common/littlelang/parser/ast.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace orvo::common::littlelang::parser {

namespace {

thread_local std::vector<std::shared_ptr<const void>>* tlReleased = nullptr;

// The lowest frame address of this thread at which a descent may go on.
uintptr_t stackFloor() {
  thread_local const uintptr_t floor = [] {
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t low = 0;
    size_t size = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<uintptr_t>(addr);
      pthread_attr_destroy(&attr);
    }
    if (low == 0 || low >= here) {
      // Bounds unknown: assume no more than 512 KiB below this frame.
      size = 512 << 10;
      low = here > size ? here - size : 0;
    }
    return low + std::min<size_t>(256 << 10, size / 4);
  }();
  return floor;
}

}  // namespace

bool StackNearlyFull() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stackFloor();
}

void Release(std::shared_ptr<const void> child) noexcept {
  if (!child) return;
  if (tlReleased) {
    tlReleased->push_back(std::move(child));
    return;
  }
  std::vector<std::shared_ptr<const void>> queue;
  queue.push_back(std::move(child));
  tlReleased = &queue;
  while (!queue.empty()) {
    // A node freed here hands its own children to the same queue.
    std::shared_ptr<const void> c = std::move(queue.back());
    queue.pop_back();
    c.reset();
  }
  tlReleased = nullptr;
}

}  // namespace orvo::common::littlelang::parser
