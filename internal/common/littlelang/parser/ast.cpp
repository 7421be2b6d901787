#include "internal/common/littlelang/parser/ast.h"

namespace orvo::common::littlelang::parser {

namespace {

thread_local std::vector<std::shared_ptr<const void>>* tlReleased = nullptr;

}  // namespace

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
