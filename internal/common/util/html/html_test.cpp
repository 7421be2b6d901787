/*
 * Checks the exact output of tag stripping and escaping, including non-ASCII text, and that very
 * deep markup can be processed.
 */
#include "internal/common/util/html/html.h"

#include <gtest/gtest.h>

namespace orvo::common::util::html {
namespace {

// The case with character references covers decoding by the parser followed by escaping: the text
// must come out as it went in, neither bare nor escaped twice.
TEST(StripTags, KeepsTheTextEscapedAndDropsMarkup) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"<html><body><p>Hello <b>world</b></p></body></html>", "Hello world"},
      {"plain text", "plain text"},
      {"a &amp; b &lt;c&gt;", "a &amp; b &lt;c&gt;"},
      {"<p>it's \"quoted\"</p>", "it&#39;s &#34;quoted&#34;"},
      {"x<script>alert(1)</script>y<style>p{}</style>z", "xyz"},
      {"a<!-- note -->b", "ab"},
      {"<HTML><BODY>Привет</BODY></HTML>", "Привет"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripTags(c.in), c.want) << c.in;
}

TEST(StripTags, DeepNestingDoesNotRecurse) {
  std::string deep;
  // The elements are left unclosed, so each one nests inside the one before. A walk with one call
  // per level could exhaust the call stack here.
  for (int i = 0; i < 100000; i++) deep += "<span>";
  deep += "x";
  EXPECT_EQ(StripTags(deep), "x");
}

TEST(EscapeText, MarkupReadsAsText) {
  EXPECT_EQ(EscapeText("<img src=\"x\" onerror='alert(1)'> & more"),
            "&lt;img src=&#34;x&#34; onerror=&#39;alert(1)&#39;&gt; &amp; more");
  EXPECT_EQ(EscapeText("Встреча"), "Встреча");
}

}  // namespace
}  // namespace orvo::common::util::html
