/*
 * Checks phrase search on whole texts and the fit of single words with stars, covering case,
 * separators, invalid bytes and phrases without words.
 */
#include "internal/engines/mail/extensions/rules/text_search/text_search.h"

#include <gtest/gtest.h>

namespace orvo::engines::mail::extensions::rules::text_search {
namespace {

TEST(TextSearch, Phrases) {
  // The text comes first and the phrase second, the order Match takes them in.
  struct Case {
    const char* text;
    const char* phrase;
    bool want;
  } cases[] = {
      {"Hello, World!", "hello world", true},
      {"hello\r\nworld", "hello world", true},
      {"The final Report", "report", true},
      {"say hello", "hello world", false},
      {"a a b", "a b", false},  // the second a breaks the sequence and is not a new start
      {"a x a b", "a b", true},
      {"invoice", "inv*", true},
      {"invoice", "*voice", true},
      {"invoice", "*voi*", true},
      {"invoice", "*", true},
      {"invoice", "in*ce", false},
      {"E mail", "e-mail", true},
      {"e-mail", "e-mail", true},
      {"Order 2024/17", "2024", true},
      {"!!! ... ???", "word", false},
      {"ПРИВЕТ мир", "привет МИР", true},
      {"abc\xff"
       "def",
       "def", true},             // an invalid byte separates words
      {"abc*def", "def", true},  // so does a star in the text
      {"anything", "", false},
      {"anything", " - ", false},
      {"x1 y2", "x1 y2", true},
  };
  // A failed expectation does not end the loop, so one run reports all the cases that differ.
  for (const auto& c : cases)
    EXPECT_EQ(Match(c.text, c.phrase), c.want) << c.text << " / " << c.phrase;
}

// These words are already lowercase, since wordMatch compares them as given.
TEST(TextSearch, WordMatch) {
  // Whole runs of stars are trimmed at both ends, leaving "abc" to be found inside "xabcx".
  EXPECT_TRUE(wordMatch("**abc**", "xabcx"));
  EXPECT_TRUE(wordMatch("abc", "abc"));
  EXPECT_FALSE(wordMatch("abc", "abcd"));
  EXPECT_TRUE(wordMatch("ab**", "abcd"));
  // The inner star is an ordinary character here, so the two words differ.
  EXPECT_FALSE(wordMatch("a*c", "abc"));
}

}  // namespace
}  // namespace orvo::engines::mail::extensions::rules::text_search
