/*
 * Cuts IMAP command lines into raw tokens and converts literal markers, mailbox names and single
 * characters. The tokenizer walks the line once, tracking quotes, escapes and the depth of three
 * kinds of group, and splits at white space only where none is open. If a '[' is all that stays
 * open, ImapTokenSplitter repeats the walk with square brackets as plain characters. The other
 * functions keep no state and can be called in any order.
 */
#include "internal/engines/mail/parsers/parser_tools/parser_tools.h"

#include <utf8proc.h>

#include "internal/common/util/text.h"

namespace orvo::engines::mail::parsers::parser_tools {

namespace util = common::util;

bool IsDecimalDigit(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

std::string rune2bytes(long r) {
  // The range is checked before the cast, since a negative long would become a large char32_t.
  if (r < 0 || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) return {};
  std::string out;
  util::AppendRune(out, static_cast<char32_t>(r));
  return out;
}

namespace {

// One pass of the tokenizer; with brackets false a '[' or ']' is an
// ordinary character.
std::vector<std::string> SplitTokens(std::string_view line, int tokenNumber, bool brackets,
                                     bool& openBracket) {
  openBracket = false;
  // The token being built exists from the start, so idx names a valid element until the limit ends
  // the loop.
  std::vector<std::string> parts(1);
  size_t idx = 0;
  int paren = 0, bracket = 0, brace = 0;
  bool inQuotes = false, escape = false;
  bool havePrev = false;
  char32_t prev = 0;
  auto isSep = [](char32_t c) { return c == ' ' || c == '\t' || c == '\n'; };
  bool stopped = false;

  while (!line.empty() && !stopped) {
    util::Rune ru = util::DecodeRune(line);
    std::string_view raw = line.substr(0, static_cast<size_t>(ru.width));
    line.remove_prefix(static_cast<size_t>(ru.width));
    char32_t c = ru.r;
    auto append = [&] {
      // An invalid byte and a real U+FFFD both decode to kRuneError. Only the bytes EF BF BD are
      // copied as they are; anything else is replaced by U+FFFD.
      if (c == util::kRuneError && !(raw.size() == 3 && raw == "\xEF\xBF\xBD"))
        util::AppendRune(parts[idx], util::kRuneError);
      else
        parts[idx].append(raw);
    };
    bool top = !inQuotes && paren == 0 && bracket == 0 && brace == 0;

    if (c == '\r') {
      if (!top) {
        append();
        escape = false;
      }
      continue;  // never the previous character
    }
    if (isSep(c)) {
      if (top) {
        // Only the first separator of a run ends a token, and leading white space ends none
        // because the token is still empty.
        if (!(havePrev && isSep(prev)) && !parts[idx].empty()) {
          ++idx;
          // With a limit of 3, the space after FETCH in "t UID FETCH 1 (FLAGS" raises idx to 3 and
          // ends the walk, so the open parenthesis is never seen.
          if (tokenNumber >= 0 && idx >= static_cast<size_t>(tokenNumber)) {
            stopped = true;
          } else {
            parts.emplace_back();
          }
        }
      } else {
        append();
        escape = false;
      }
    } else if (c == '"') {
      append();
      // An escaped quote is text and does not end the quoted string. Its backslash was held back,
      // so only the quote reaches the token.
      if (escape)
        escape = false;
      else
        inQuotes = !inQuotes;
    } else if (c == '(' || (c == '[' && brackets) || c == '{') {
      append();
      // Depth is counted per kind and the order of closing is not compared, so "([)]" counts as
      // balanced.
      if (!inQuotes) ++(c == '(' ? paren : c == '[' ? bracket : brace);
      escape = false;
    } else if (c == ')' || (c == ']' && brackets) || c == '}') {
      int& depth = c == ')' ? paren : c == ']' ? bracket : brace;
      // ']' and '}' are characters of a name or a pattern (an astring)
      // where no group is open; a stray ')' can be no argument.
      if (!inQuotes && depth == 0 && c == ')') return {};
      append();
      if (!inQuotes && depth > 0) --depth;
      escape = false;
    } else if (c == '\\') {
      if (inQuotes) {
        // The first backslash of a pair is held back and the second one kept, so two in the line
        // give one in the token.
        if (escape) append();
        escape = !escape;
      } else {
        append();
      }
    } else {
      append();
      escape = false;
    }
    // A carriage return skips this step, so white space on both sides of it still counts as one
    // run.
    prev = c;
    havePrev = true;
  }
  if (inQuotes || escape || paren || brace) return {};
  // Tested last, so the caller retries only when the open '[' is the sole thing wrong.
  if (bracket) {
    openBracket = true;
    return {};
  }
  return parts;
}

}  // namespace

std::vector<std::string> ImapTokenSplitter(std::string_view line, int tokenNumber) {
  // Without this check a blank line would come back as one empty token instead of none.
  if (util::TrimSpace(line).empty()) return {};
  bool openBracket = false;
  auto parts = SplitTokens(line, tokenNumber, true, openBracket);
  // A '[' that nothing closes opens no section: it is a character of an
  // atom, as in a mailbox name or a LIST pattern.
  if (openBracket) parts = SplitTokens(line, tokenNumber, false, openBracket);
  return parts;
}

std::string FindLiteral(std::string_view line) {
  // The last field of the line split at runs of white space.
  std::string_view last;
  // Only the latest field is remembered, so white space after the marker does no harm: "a LOGIN
  // {5}  " still ends in "{5}".
  for (std::string_view rest = line; !rest.empty();) {
    util::Rune ru = util::DecodeRune(rest);
    if (util::IsSpace(ru.r)) {
      rest.remove_prefix(static_cast<size_t>(ru.width));
      continue;
    }
    size_t end = 0;
    while (end < rest.size()) {
      util::Rune r2 = util::DecodeRune(rest.substr(end));
      if (util::IsSpace(r2.r)) break;
      end += static_cast<size_t>(r2.width);
    }
    last = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (last.size() < 3 || last.front() != '{' || last.back() != '}') return {};
  std::string_view inner = last.substr(1, last.size() - 2);
  for (std::string_view s = inner; !s.empty();) {
    util::Rune ru = util::DecodeRune(s);
    if (ru.r == util::kRuneError || !IsDecimalDigit(ru.r)) return {};
    s.remove_prefix(static_cast<size_t>(ru.width));
  }
  // The digits are returned as text of any length and script; the caller has to convert them and
  // deal with overflow.
  return std::string(inner);
}

std::string UnquoteMboxName(std::string_view name) {
  if (!name.starts_with('"')) return std::string(name);
  name.remove_prefix(1);
  // The front quote is already gone here, so a name that is a single quote gives empty text and is
  // not trimmed twice.
  if (name.ends_with('"')) name.remove_suffix(1);
  return std::string(name);
}

std::string QuoteMboxNameIfNeeded(std::string_view name) {
  if (name.find(' ') == std::string_view::npos && name.find('"') == std::string_view::npos)
    return std::string(name);
  std::string out;
  if (name.find('"') == std::string_view::npos) {
    out = name;
  } else {
    size_t backslashes = 0;  // length of the run of backslashes just before
    for (char c : name) {
      // A quote after an even run of backslashes, zero included, is not yet escaped and gets one
      // more. After an odd run it stays as it is.
      if (c == '"' && backslashes % 2 == 0) out += '\\';
      out += c;
      backslashes = c == '\\' ? backslashes + 1 : 0;
    }
  }
  return "\"" + out + "\"";
}

}  // namespace orvo::engines::mail::parsers::parser_tools
