/*
 * Tests the loading of an engine list and the waiting for tasks, using a stub engine and small
 * lambdas in place of real servers.
 */
#include "internal/engines/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace engines = orvo::engines;
using orvo::common::Context;

namespace {

// An engine that does no work: its Load succeeds or fails as the constructor was told, and its
// name identifies it in the result.
class Named : public engines::Engine {
 public:
  Named(std::string name, bool fail) : name(std::move(name)), fail_(fail) {}
  orvo::Error Load(const Context&) override {
    return fail_ ? orvo::NewError(name + " cannot start") : orvo::Error{};
  }
  void WaitExit() override {}
  std::string name;

 private:
  bool fail_;
};

}  // namespace

TEST(Engines, LoadKeepsTheOrderAndLeavesFailuresOut) {
  std::vector<engines::EnginePtr> list{
      std::make_shared<Named>("a", false), std::make_shared<Named>("b", true),
      std::make_shared<Named>("c", false), std::make_shared<Named>("d", true),
      std::make_shared<Named>("e", false)};
  auto loaded = engines::Load(Context::Background(), list);
  std::vector<std::string> names;
  for (auto& e : loaded) names.push_back(static_cast<Named&>(*e).name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_TRUE(engines::Load(Context::Background(), {}).empty());
}

TEST(Engines, WaitExitReturnsWhenEveryTaskCalledBack) {
  engines::ActiveTasks idle;
  idle.WaitExit();  // nothing started

  engines::ActiveTasks tasks;
  auto [ctx, cancel] = orvo::common::WithCancel(Context::Background());
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; i++)
    tasks.Go([ctx = ctx, &finished](std::function<void()> done) {
      // Holds the task, and so its flag, until cancel is called below.
      ctx.Wait();
      finished++;
      done();
      // Four tasks set four flags. If both calls counted, these three tasks alone would take off
      // six.
      done();  // a second call changes nothing
    });
  // A task that fails still clears its flag.
  tasks.Go([](std::function<void()>) { throw std::runtime_error("boom"); });
  cancel();
  tasks.WaitExit();
  // Each task increments before calling done, so all three increments are visible once WaitExit
  // returns.
  EXPECT_EQ(finished.load(), 3);
}
