/*
 * Raises faults from small functions that are kept out of line, converts them, and looks for the
 * names of those functions in the trail of the resulting error. The checks cover the order of the
 * entries, whether the error is the same object or a wrapped one, and its text. These tests need a
 * build in which function names, and in one case source lines, can be resolved from addresses. The
 * parser and BuildTrace are also fed dumps written by hand, whose entries do not depend on the
 * build.
 */
#include "internal/common/noerrors/noerrors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "internal/common/task.h"

using namespace orvo::common::noerrors;
namespace trace = orvo::common::trace;

namespace {

const orvo::Error ErrSentinel = orvo::NewError("sentinel");
int raiseTextLine = 0;

[[gnu::noinline]] void RaiseText() {
  // Must stay directly above the call of Panic, whose line it computes. It is set first because
  // Panic does not return.
  raiseTextLine = __LINE__ + 1;
  Panic("boom");
}

// Takes the overload for errors, so the fault has Kind::Error whether or not err is traced.
[[gnu::noinline]] void RaiseValue(orvo::Error err) { Panic(err); }

// An int converts neither to a text nor to an error, so this takes the template and gives
// Kind::Other.
[[gnu::noinline]] void RaiseInt() { Panic(42); }

// Puts a known caller between RaiseText and the code that catches, to be found as the second entry
// of the trail.
[[gnu::noinline]] void CallsRaiseText() {
  RaiseText();
  asm volatile("");  // keeps the call from becoming a jump
}

const std::vector<std::string>& Trail(const orvo::Error& err) {
  auto* t = err.Kind<trace::TracedError>();
  // Static, so that a reference can be returned for an error without a trail.
  static const std::vector<std::string> none;
  return t ? t->Trail() : none;
}

}  // namespace

TEST(PanicToError, NormalReturnIsNoError) {
  // The inner fault is caught inside the function, and the nested call ends normally; neither may
  // show as an error outside.
  orvo::Error err = PanicToError([] {
    try {
      RaiseText();
    } catch (const Panicked&) {
    }
    EXPECT_FALSE(PanicToError([] {}));
  });
  EXPECT_FALSE(err);
}

TEST(PanicToError, TextFaultStartsTrailAtTheRaiser) {
  orvo::Error err = PanicToError(CallsRaiseText);
  ASSERT_TRUE(err);
  ASSERT_TRUE(trace::IsTracedError(err));
  EXPECT_EQ(trace::UnTrace(err).Text(), "boom");
  const auto& trail = Trail(err);
  // The raiser, its caller and at least one frame further out; the search from begin() + 2 below
  // relies on this.
  ASSERT_GE(trail.size(), 3u);
  EXPECT_NE(trail[0].find("RaiseText()"), std::string::npos) << trail[0];
  // The exact line holds because the capture steps back one byte from the return address into the
  // call.
  EXPECT_TRUE(trail[0].ends_with(fmt::format("noerrors_test.cpp:{}]", raiseTextLine))) << trail[0];
  EXPECT_NE(trail[1].find("CallsRaiseText()"), std::string::npos) << trail[1];
  // The std::function that carries the call may stand between the caller and
  // PanicToError, depending on what the optimiser inlined.
  EXPECT_TRUE(std::any_of(trail.begin() + 2, trail.end(), [](const std::string& e) {
    // PanicToError belongs to the package whose frames are cut, but it lies further out than the
    // raise and so stays in the trail.
    return e.find("PanicToError") != std::string::npos;
  })) << fmt::format("{}", fmt::join(trail, "\n"));
  for (const auto& e : trail) EXPECT_EQ(e.find("boost::stacktrace"), std::string::npos) << e;
}

TEST(PanicToError, TracedErrorKeepsItsTrailAndGetsTheStack) {
  orvo::Error traced = trace::Trace(trace::Trace(ErrSentinel));
  ASSERT_EQ(Trail(traced).size(), 2u);
  // A copy, because the conversion appends to the same error object and a reference would show the
  // longer trail.
  std::vector<std::string> before = Trail(traced);
  orvo::Error err = PanicToError([&] { RaiseValue(traced); });
  EXPECT_EQ(err, traced);  // the same error, not a copy
  const auto& trail = Trail(err);
  ASSERT_GT(trail.size(), 2u);
  EXPECT_EQ(trail[0], before[0]);
  EXPECT_EQ(trail[1], before[1]);
  // Entries 0 and 1 come from the two Trace calls, so the stack begins at 2.
  EXPECT_NE(trail[2].find("RaiseValue("), std::string::npos) << trail[2];
  EXPECT_TRUE(trace::Is(err, ErrSentinel));
}

TEST(PanicToError, PlainErrorIsWrappedWithTheStackAsTrail) {
  orvo::Error err = PanicToError([] { RaiseValue(ErrSentinel); });
  ASSERT_TRUE(trace::IsTracedError(err));
  // The wrapper is new, but the error inside it is still the sentinel.
  EXPECT_EQ(trace::UnTrace(err), ErrSentinel);
  ASSERT_FALSE(Trail(err).empty());
  EXPECT_NE(Trail(err)[0].find("RaiseValue("), std::string::npos) << Trail(err)[0];
}

TEST(PanicToError, OtherValueGivesAnUntracedError) {
  orvo::Error err = PanicToError(RaiseInt);
  ASSERT_TRUE(err);
  EXPECT_FALSE(trace::IsTracedError(err));
  EXPECT_EQ(err.Text(), "error type: int; error value: 42");

  // A value thrown without Panic reaches catch (...), where its type can be found but not its
  // value, hence the "?".
  err = PanicToError([] { throw 7; });
  EXPECT_EQ(err.Text(), "error type: int; error value: ?");
}

TEST(PanicToError, LibraryExceptionIsAnErrorTracedFromTheCatch) {
  orvo::Error err = PanicToError([] {
    // at() on an empty vector throws std::out_of_range, which derives from std::exception.
    std::vector<int> v;
    (void)v.at(3);
  });
  ASSERT_TRUE(trace::IsTracedError(err));
  EXPECT_NE(trace::UnTrace(err).Text().find("vector"), std::string::npos);
  const auto& trail = Trail(err);
  ASSERT_FALSE(trail.empty());
  // The raise is lost with a plain throw; the trail begins below the recovery code.
  EXPECT_EQ(trail[0].find("orvo::common::noerrors::"), std::string::npos) << trail[0];
  // The lambda is already unwound when the stack is captured, and the package's own frames at the
  // top are cut, so the test body that called PanicToError comes first.
  EXPECT_NE(trail[0].find("LibraryExceptionIsAnErrorTracedFromTheCatch"), std::string::npos)
      << trail[0];
}

TEST(PanicToError, TaskFaultBecomesTheTracedError) {
  // The handler may run on another thread, so it writes got under the lock. The reads after the
  // block take no lock and rely on the group having finished its tasks when it is destroyed.
  std::mutex mu;
  orvo::Error got;
  {
    orvo::common::TaskGroup g([&](std::exception_ptr e) {
      std::lock_guard lk(mu);
      got = ExceptionToError(e);
    });
    g.Go(CallsRaiseText);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(trace::UnTrace(got).Text(), "boom");
  EXPECT_NE(Trail(got)[0].find("RaiseText()"), std::string::npos);
}

TEST(FormatPanicStack, DropsEverythingUpToThePanicPosition) {
  std::string dump =
      "goroutine 1 [running]:\n"
      "runtime/debug.Stack()\n"
      "\t/go/src/runtime/debug/stack.go:24 +0x5e\n"
      "main.recoverer()\n"
      "\t/src/m.go:9 +0x25\n"
      "panic({0x4a0, 0xc000})\n"
      "\t/go/src/runtime/panic.go:884 +0x213\n"
      "main.f(0x1)\n"
      "\t/src/m.go:20 +0x1d\n"
      "main.main()\n"
      "\t/src/m.go:30\n";
  // The recovery frames above the panic line are gone, and so is the position below it. Offsets
  // such as "+0x1d" are part of the position line and are kept.
  EXPECT_EQ(formatPanicStack(dump), (std::vector<std::string>{"main.f(0x1) [/src/m.go:20 +0x1d]",
                                                              "main.main() [/src/m.go:30]"}));
  // A position line without its tab is taken as it is; a lone last line is dropped.
  EXPECT_EQ(formatPanicStack("h\npanic(x)\n\tp\nf()\nno-tab\ng()"),
            (std::vector<std::string>{"f() [no-tab]"}));
}

TEST(BuildTrace, AddsTheDumpWithoutAnEntryOfItsOwn) {
  const std::string dump = "h\npanic(x)\n\tp\nmain.f()\n\t/src/m.go:20\n";
  orvo::Error err = BuildTrace(ErrSentinel, dump);
  ASSERT_TRUE(trace::IsTracedError(err));
  EXPECT_EQ(trace::UnTrace(err), ErrSentinel);
  EXPECT_EQ(Trail(err), (std::vector<std::string>{"main.f() [/src/m.go:20]"}));

  orvo::Error traced = trace::Trace(ErrSentinel);
  // Copied before BuildTrace adds to the same trail.
  std::string first = Trail(traced)[0];
  err = BuildTrace(traced, dump);
  EXPECT_EQ(err, traced);
  EXPECT_EQ(Trail(err), (std::vector<std::string>{first, "main.f() [/src/m.go:20]"}));
}

TEST(BuildTrace, StackDumpOfAPanicIsTheRaise) {
  std::string dump;
  try {
    CallsRaiseText();
  } catch (...) {
    // The exception still holds the addresses from the raise, so the dump shows RaiseText although
    // its frame no longer exists.
    dump = StackDump(std::current_exception());
  }
  orvo::Error err = BuildTrace(orvo::NewError("x"), dump);
  ASSERT_FALSE(Trail(err).empty());
  EXPECT_NE(Trail(err)[0].find("RaiseText()"), std::string::npos) << dump;
}
