/*
 * Recognises SMTP command lines and reads an address with its SIZE parameter. SmtpInput collapses
 * white space, cuts the text with ByteTokens and takes the first verb in the table whose words
 * match the leading tokens. It then strips those words from the collapsed text, not from the
 * tokens, so the parameters keep their spelling. ParseMailParams is a separate step for a text of
 * address and parameters parted by single spaces, the spacing SmtpInput produces.
 */
#include "internal/engines/mail/parsers/smtp.h"

#include <utf8proc.h>

#include "internal/common/util/text.h"

namespace orvo::engines::mail::parsers {

namespace util = common::util;

namespace {

// The name is handed back to the caller; the words are the lower-case tokens a line must begin
// with. "MAIL FROM:" needs three, because ByteTokens makes the colon a token of its own.
struct Verb {
  const char* name;
  std::vector<std::string> words;
};

// Tried in this order.
const std::vector<Verb>& smtpCmds() {
  static const std::vector<Verb> v = {
      {"quit", {"quit"}},
      {"rset", {"rset"}},
      {"ehlo", {"ehlo"}},
      {"helo", {"helo"}},
      {"mail", {"mail", "from", ":"}},
      {"rcpt", {"rcpt", "to", ":"}},
      {"data", {"data"}},
      {"noop", {"noop"}},
      {"auth", {"auth"}},
      {"starttls", {"starttls"}},
  };
  return v;
}

bool IsLetter(char32_t r) {
  if (r == '_') return true;
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // utf8proc numbers the five letter categories Lu, Ll, Lt, Lm and Lo in a row, so a range test
  // covers them.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}

bool IsDigit(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length of the number at the front of s: decimal, hexadecimal, octal
// or binary integers and decimal floating-point forms with an exponent.
size_t NumberLen(std::string_view s) {
  // The text must start with a digit, or with a dot and a digit. The result is then at least 1,
  // which keeps the loop in ByteTokens moving.
  size_t i = 0;
  auto digits = [&](auto pred) {
    while (i < s.size() && (pred(s[i]) || s[i] == '_')) ++i;
  };
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    i = 2;
    digits(IsHexDigit);
    return i;
  }
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B' || s[1] == 'o' || s[1] == 'O')) {
    i = 2;
    digits(IsAsciiDigit);
    return i;
  }
  digits(IsAsciiDigit);
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits(IsAsciiDigit);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    // An exponent counts only if a digit follows: "1e5" is one number, while "250e+x" ends after
    // "250".
    if (j < s.size() && IsAsciiDigit(s[j])) {
      i = j;
      digits(IsAsciiDigit);
    }
  }
  return i;
}

}  // namespace

std::vector<std::string> ByteTokens(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    std::string_view rest = line.substr(i);
    if (rest.starts_with("//")) break;  // a comment to the end of the line
    if (rest.starts_with("/*")) {
      auto end = rest.find("*/", 2);
      if (end == std::string_view::npos) break;
      i += end + 2;
      continue;
    }
    util::Rune ru = util::DecodeRune(rest);
    if (IsLetter(ru.r)) {
      size_t n = 0;
      while (n < rest.size()) {
        util::Rune r2 = util::DecodeRune(rest.substr(n));
        if (!IsLetter(r2.r) && !IsDigit(r2.r)) break;
        n += static_cast<size_t>(r2.width);
      }
      out.emplace_back(rest.substr(0, n));
      i += n;
      continue;
    }
    if (IsAsciiDigit(c) || (c == '.' && rest.size() > 1 && IsAsciiDigit(rest[1]))) {
      size_t n = NumberLen(rest);
      out.emplace_back(rest.substr(0, n));
      i += n;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      size_t n = 1;
      while (n < rest.size() && rest[n] != c && rest[n] != '\n') {
        // A backslash takes the next character with it, except between back quotes. The bound
        // keeps n from passing the end when the backslash is the last character.
        if (c != '`' && rest[n] == '\\' && n + 1 < rest.size()) ++n;
        ++n;
      }
      if (n < rest.size() && rest[n] == c) ++n;
      out.emplace_back(rest.substr(0, n));
      i += n;
      continue;
    }
    // Whatever is left becomes a token of one character, such as the colon after FROM.
    out.emplace_back(rest.substr(0, static_cast<size_t>(ru.width)));
    i += static_cast<size_t>(ru.width);
  }
  return out;
}

std::string_view TrimPrefixCI(std::string_view line, std::string_view prefix) {
  if (prefix.empty() || line.size() < prefix.size()) return line;
  // Both texts are walked by character, each with its own width, since the two cases of a letter
  // can differ in byte length. Any mismatch returns the whole line, never a partly trimmed one.
  // The result is a view into the line and lives no longer than its text.
  std::string_view l = line, p = prefix;
  while (!p.empty()) {
    if (l.empty()) return line;
    util::Rune a = util::DecodeRune(l), b = util::DecodeRune(p);
    std::string sa, sb;
    util::AppendRune(sa, a.r);
    util::AppendRune(sb, b.r);
    if (util::ToLower(sa) != util::ToLower(sb)) return line;
    l.remove_prefix(static_cast<size_t>(a.width));
    p.remove_prefix(static_cast<size_t>(b.width));
  }
  return l;
}

const char* const kBadSize = "bad SIZE parameter";
const char* const kNotUTF8 = "not UTF-8";

std::variant<MailParams, const char*> ParseMailParams(std::string_view params) {
  if (!util::IsValidUTF8(params)) return kNotUTF8;
  MailParams out;
  size_t sp = params.find(' ');
  // Without a space sp is npos: the whole text is the address and the loop does not run.
  out.Address = params.substr(0, sp);
  while (sp != std::string_view::npos) {
    params.remove_prefix(sp + 1);
    sp = params.find(' ');
    std::string_view word = params.substr(0, sp);
    std::string_view key = word.substr(0, word.find('='));
    // Other parameters are skipped, not refused. The continue is sound because sp already points
    // at the next space.
    if (key.size() != 4 || util::ToLower(key) != "size") continue;
    // SIZE without a value is as malformed as SIZE=x.
    if (key.size() == word.size()) return kBadSize;
    std::string_view digits = word.substr(5);
    // A size that is not negative means an earlier SIZE was read, so a repeated one is refused.
    // This relies on Size starting below zero.
    if (out.Size >= 0 || digits.empty() || digits.size() > 20) return kBadSize;
    int64_t n = 0;
    for (char c : digits) {
      if (!IsAsciiDigit(c)) return kBadSize;
      // Large values saturate instead of overflowing: once n exceeds 922337203685477579, the next
      // digit sets it to INT64_MAX, where it stays. Twenty nines therefore give INT64_MAX.
      n = n > (INT64_MAX - 9) / 10 ? INT64_MAX : n * 10 + (c - '0');
    }
    out.Size = n;
  }
  return out;
}

std::optional<SmtpCmdParams> SmtpInput(std::string_view line) {
  // Trimmed, every run of white space one space.
  std::string norm;
  bool space = false;
  for (std::string_view rest = util::TrimSpace(line); !rest.empty();) {
    util::Rune ru = util::DecodeRune(rest);
    if (util::IsSpace(ru.r)) {
      space = true;
    } else {
      if (space) norm += ' ';
      space = false;
      // The original bytes are copied, not the decoded character, so invalid UTF-8 is still there
      // for ParseMailParams to refuse.
      norm.append(rest.substr(0, static_cast<size_t>(ru.width)));
    }
    rest.remove_prefix(static_cast<size_t>(ru.width));
  }
  auto tokens = ByteTokens(norm);
  // Besides a blank line, this catches one that starts with "//", which ByteTokens takes for a
  // comment.
  if (tokens.empty()) return std::nullopt;
  for (const Verb& v : smtpCmds()) {
    // Keeps the index into tokens within range when the line is shorter than the verb's words.
    if (tokens.size() < v.words.size()) continue;
    bool match = true;
    for (size_t i = 0; i < v.words.size() && match; ++i)
      match = util::ToLower(tokens[i]) == v.words[i];
    if (!match) continue;
    std::string_view params = norm;
    auto trimLeading = [&] {
      while (params.starts_with(' ')) params.remove_prefix(1);
    };
    trimLeading();
    // Words and the spaces between them go in turn: "mail FROM: <a> SIZE=5" loses "mail", "FROM"
    // and ":" and leaves "<a> SIZE=5".
    for (const auto& w : v.words) {
      params = TrimPrefixCI(params, w);
      trimLeading();
    }
    // The parameters are copied because params is a view into norm, which ends with this call.
    return SmtpCmdParams{v.name, std::string(params)};
  }
  return std::nullopt;
}

}  // namespace orvo::engines::mail::parsers
