/*
 * Finds a phrase in a text by passing the text's words, one at a time, along the list of pattern
 * words. Both sides are decoded rune by rune, cut at whatever is not a letter or decimal digit,
 * and lowercased the same way; only the phrase keeps its stars. Each finished word either moves
 * the position in the pattern forward or sends it back to the start, and reaching the end is a
 * match.
 */
#include "internal/engines/mail/extensions/rules/text_search/text_search.h"

#include <string>
#include <vector>

#include <utf8proc.h>

#include "internal/common/util/text.h"

namespace orvo::engines::mail::extensions::rules::text_search {

namespace util = orvo::common::util;

namespace {

// Combining marks and underscores fall to the default and so separate words, as does a byte
// sequence that fails to decode.
bool isWordChar(char32_t r) {
  if (r == util::kRuneError) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  switch (cat) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

void appendLower(std::string& out, char32_t r) {
  util::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
}

// "e-mail" becomes "e" and "mail", while " - " gives no words at all.
std::vector<std::string> patternWords(std::string_view phrase) {
  std::vector<std::string> words;
  std::string cur;
  while (!phrase.empty()) {
    util::Rune r = util::DecodeRune(phrase);
    phrase.remove_prefix(static_cast<size_t>(r.width));
    if (isWordChar(r.r) || r.r == '*') {
      appendLower(cur, r.r);
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is cleared before reuse.
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace

// Folds no case itself; Match hands it lowercased words. A star inside the pattern is compared
// literally, so "in*ce" does not fit "invoice". A lone "*" counts as both leading and trailing and
// trims to nothing, which is found in any word.
bool wordMatch(std::string_view w, std::string_view t) {
  bool lead = w.starts_with('*');
  bool trail = w.ends_with('*');
  auto trimLead = [](std::string_view s) {
    while (s.starts_with('*')) s.remove_prefix(1);
    return s;
  };
  auto trimTrail = [](std::string_view s) {
    while (s.ends_with('*')) s.remove_suffix(1);
    return s;
  };
  if (lead && trail) return t.find(trimTrail(trimLead(w))) != std::string_view::npos;
  if (lead) return t.ends_with(trimLead(w));
  if (trail) return t.starts_with(trimTrail(w));
  return t == w;
}

bool Match(std::string_view text, std::string_view phrase) {
  std::vector<std::string> pattern = patternWords(phrase);
  // A phrase of no words asks for nothing a text can hold.
  if (pattern.empty()) return false;
  // Index of the pattern word expected next; it stays below the pattern's size because reaching it
  // returns at once.
  size_t p = 0;
  std::string word;
  auto endWord = [&]() {
    // Runs of separators end no word and leave the position alone.
    if (word.empty()) return false;
    if (wordMatch(pattern[p], word)) {
      if (++p == pattern.size()) return true;
    } else {
      // The failing word is not tried again as a first word.
      p = 0;
    }
    word.clear();
    return false;
  };
  while (!text.empty()) {
    util::Rune r = util::DecodeRune(text);
    text.remove_prefix(static_cast<size_t>(r.width));
    if (isWordChar(r.r)) {
      appendLower(word, r.r);
    } else if (endWord()) {
      return true;
    }
  }
  // The last word has no separator after it, so the end of the text closes it.
  return endWord();
}

}  // namespace orvo::engines::mail::extensions::rules::text_search
