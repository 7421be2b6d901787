/*
 * Tests how trails grow and print, how errors are matched through traces and wraps, and how
 * function names are cut from signatures. Deep and Middle give a trail of two known call sites.
 * The expected names follow the g++ spelling, such as {anonymous}, and the expected paths need the
 * sources to be compiled from a trace/ directory.
 */
#include "internal/common/trace/trace.h"

#include <gtest/gtest.h>

namespace trace = orvo::common::trace;

namespace {

const orvo::Error ErrSentinel = orvo::NewError("sentinel");

orvo::Error Deep() { return trace::Error("boom"); }
orvo::Error Middle() { return trace::Trace(Deep()); }

}  // namespace

TEST(Trace, NoErrorStaysNoError) {
  EXPECT_FALSE(trace::Trace(orvo::Error()));
  EXPECT_FALSE(trace::UnTrace(orvo::Error()));
}

TEST(Trace, TrailGrowsInPlaceDeepestFirst) {
  orvo::Error e = Middle();
  auto* t = e.Kind<trace::TracedError>();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->Trail().size(), 2u);
  // rfind at position 0 is a prefix test, which leaves the line number out of the comparison.
  EXPECT_EQ(t->Trail()[0].rfind("{anonymous}::Deep [.../trace/trace_test.cpp:", 0), 0u)
      << t->Trail()[0];
  EXPECT_EQ(t->Trail()[1].rfind("{anonymous}::Middle [.../trace/trace_test.cpp:", 0), 0u)
      << t->Trail()[1];
  // Both handles share one TracedError, so t sees the third entry as well.
  orvo::Error again = trace::Trace(e);
  EXPECT_EQ(again, e);
  EXPECT_EQ(t->Trail().size(), 3u);
}

TEST(Trace, TextLayout) {
  // Must stay directly above the Error call, whose line it works out.
  int line = __LINE__ + 1;
  orvo::Error e = trace::Error("msg");
  std::string want = fmt::format(
      "msg \n\nTRACE: \nTrace_TextLayout_Test::TestBody [.../trace/trace_test.cpp:{}]", line);
  EXPECT_EQ(e.Text(), want);
  std::ignore = trace::Trace(e);  // traces e itself again
  std::string text = e.Text();
  // 8 is the length of "TRACE: \n", so first is where the first entry starts.
  auto first = text.find("TRACE: \n") + 8;
  auto nl = text.find('\n', first);
  ASSERT_NE(nl, std::string::npos);
  // Entries are joined by a space and a newline.
  EXPECT_EQ(text[nl - 1], ' ');
}

TEST(Trace, IsAndUnTrace) {
  struct Case {
    const char* name;
    orvo::Error err;
    bool want;
  };
  // Matching goes by identity: the same text in another error, or a sentinel that was printed but
  // not wrapped, does not count.
  Case cases[] = {
      {"traced sentinel", trace::Trace(ErrSentinel), true},
      {"wrapped with %w", trace::Errorf("ctx: {}", orvo::W(ErrSentinel)), true},
      {"wrapped twice",
       trace::Errorf("a: {}", orvo::W(trace::Errorf("b: {}", orvo::W(ErrSentinel)))), true},
      {"printed with %v", trace::Errorf("ctx: {}", ErrSentinel), false},
      {"other text", trace::Error("sentinel"), false},
      {"plain sentinel", ErrSentinel, true},
  };
  for (auto& c : cases) EXPECT_EQ(trace::Is(c.err, ErrSentinel), c.want) << c.name;

  orvo::Error wrapped = trace::Errorf("ctx: {}", orvo::W(ErrSentinel));
  EXPECT_EQ(trace::UnTrace(wrapped).Text(), "ctx: sentinel");
  EXPECT_EQ(trace::UnTrace(ErrSentinel), ErrSentinel);
  EXPECT_NE(trace::Error("x"), trace::Error("x"));
}

TEST(Trace, PopAndCustom) {
  orvo::Error e = trace::Error("x");
  auto* t = e.Kind<trace::TracedError>();
  t->AddCustomTrace("custom");
  EXPECT_EQ(t->PopTrace(), "custom");
  // Drops the entry trace::Error made, so the next pop meets an empty trail.
  t->PopTrace();
  EXPECT_EQ(t->PopTrace(), "");
  t->SetOriginal(ErrSentinel);
  EXPECT_TRUE(trace::Is(e, ErrSentinel));
}

namespace {
struct CodeError : orvo::ErrorValue {
  int code;
  explicit CodeError(int c) : code(c) {}
  std::string Text() const override { return "code " + std::to_string(code); }
};
}  // namespace

TEST(Trace, AsFindsKindAlongChain) {
  orvo::Error base(std::make_shared<CodeError>(7));
  // The chain is TracedError, WrapError, CodeError; As has to pass the first two.
  orvo::Error e = trace::Errorf("outer: {}", orvo::W(base));
  auto* k = trace::As<CodeError>(e);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->code, 7);
  EXPECT_EQ(trace::As<CodeError>(trace::Error("x")), nullptr);
  EXPECT_EQ(trace::QualifiedName(std::source_location::current()),
            "Trace_AsFindsKindAlongChain_Test::TestBody");
}
