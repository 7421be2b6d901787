/*
 * Reads and edits a header as a list of lines that are views into the caller's text. SplitLines
 * and JoinLines are exact inverses, so an edit changes just the lines it drops, replaces or adds.
 * Deleting and replacing share RemoveFields and differ in which fields they pick and whether they
 * put a line in their place. Values written into a header pass through SafeFieldValue first, while
 * keys are written as given.
 */
#include "internal/common/mimemessage/header.h"

#include <algorithm>

namespace orvo::common::mimemessage {

namespace {

constexpr std::string_view kCRLF = "\r\n";

// The result has at least one line: an empty header gives one empty line, and "A: 1\r\n" gives "A:
// 1" and "", which is how a trailing CRLF survives the join. The views are valid as long as the
// header's bytes are.
std::vector<std::string_view> SplitLines(std::string_view header) {
  std::vector<std::string_view> lines;
  for (;;) {
    auto pos = header.find(kCRLF);
    if (pos == std::string_view::npos) {
      lines.push_back(header);
      return lines;
    }
    lines.push_back(header.substr(0, pos));
    header.remove_prefix(pos + kCRLF.size());
  }
}

std::string JoinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += kCRLF;
    out += lines[i];
  }
  return out;
}

// Folds ASCII letters alone, whatever the locale, and leaves bytes above 127 as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The line begins with the key, in any letter case, directly followed by ":".
bool IsFieldOf(std::string_view line, std::string_view key) {
  // The size test comes first and keeps the index in range. The colon must follow the key at once,
  // so "Subject :" is no field of "Subject".
  if (line.size() <= key.size() || line[key.size()] != ':') return false;
  for (std::size_t i = 0; i < key.size(); ++i)
    if (Lower(line[i]) != Lower(key[i])) return false;
  return true;
}

bool IsContinuation(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // A character that is not blank exists at this point, so the search from the end finds one too.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  auto e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

}  // namespace

std::pair<std::string, std::size_t> GetHeaderBytesAndEndPtr(std::string_view msg) {
  auto pos = msg.find("\r\n\r\n");
  if (pos == std::string_view::npos || pos == 0) return {std::string(), 0};
  return {std::string(msg.substr(0, pos)), pos};
}

std::vector<std::string> GetKeyFromHeader(std::string_view header, std::string_view key) {
  std::vector<std::string> values;
  // True while the last field seen is one of the key. Without it, the continuation lines of other
  // fields would be added to the last value.
  bool open = false;
  for (auto line : SplitLines(header)) {
    if (IsFieldOf(line, key)) {
      values.emplace_back(TrimSpace(line.substr(line.find(':') + 1)));
      open = true;
    } else if (open && IsContinuation(line)) {
      // The leading blanks of the continuation stay: "first part" and "  second part  \t" become
      // "first part\n  second part".
      values.back() += '\n';
      values.back() += TrimRight(line, " \t\r");
    } else {
      open = false;
    }
  }
  return values;
}

namespace {

// The header with the fields of the key that pick chooses (by their count
// from 1) taken out with their continuation lines, each replaced by
// `replacement` unless that is empty.
template <class Pick>
std::string RemoveFields(std::string_view header, std::string_view key, Pick pick,
                         std::string_view replacement) {
  // Holds views of the header and of the replacement, so both must live until the lines are
  // joined.
  std::vector<std::string_view> kept;
  int count = 0;
  bool dropping = false;
  for (auto line : SplitLines(header)) {
    // The count goes up for fields of the key alone, because && stops before pick on other lines.
    // Fields that pick rejects are counted too.
    if (IsFieldOf(line, key) && pick(++count)) {
      if (!replacement.empty()) kept.push_back(replacement);
      dropping = true;
      continue;
    }
    // Leaves dropping set, so that a field folded over several lines goes as a whole.
    if (dropping && IsContinuation(line)) continue;
    dropping = false;
    kept.push_back(line);
  }
  return JoinLines(kept);
}

}  // namespace

std::string DelKeyFromHeader(std::string_view header, std::string_view key) {
  return RemoveFields(header, key, [](int) { return true; }, {});
}

std::string ReplaceKeyInHeader(std::string_view header, std::string_view key, int index,
                               std::string_view value) {
  std::string replacement = std::string(key) + ": " + SafeFieldValue(value);
  return RemoveFields(
      header, key, [index](int n) { return n == index; }, replacement);
}

std::string AddMessageIDifNotExists(std::string_view header, std::string_view id) {
  auto lines = SplitLines(header);
  // The name alone decides; a Message-ID field with an empty value counts as present.
  if (std::any_of(lines.begin(), lines.end(),
                  [](std::string_view l) { return IsFieldOf(l, "message-id"); }))
    return std::string(header);
  return std::string(header) + "\r\nMessage-ID: <" + SafeFieldValue(id) + ">";
}

std::string PrependHeaderByKey(std::string_view header, std::string_view key,
                               std::string_view value) {
  return std::string(key) + ": " + SafeFieldValue(value) + "\r\n" + std::string(header);
}

std::string SafeFieldValue(std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return std::string(value);
  std::string out;
  // Room for one bare break, which grows by two bytes: "a\nb" of 3 becomes "a\r\n b" of 5.
  out.reserve(value.size() + 2);
  for (std::size_t i = 0; i < value.size();) {
    char c = value[i];
    if (c != '\r' && c != '\n') {
      out += c;
      ++i;
      continue;
    }
    // The run of breaks and blanks; the blanks after its last break indent
    // the continuation line.
    std::size_t end = i;
    // Blanks before the first break are already in out as ordinary characters, so "a \nb" becomes
    // "a \r\n b".
    std::size_t lastBreak = i;
    while (end < value.size() &&
           std::string_view("\r\n \t").find(value[end]) != std::string_view::npos) {
      if (value[end] == '\r' || value[end] == '\n') lastBreak = end;
      ++end;
    }
    if (end == value.size()) break;
    out += kCRLF;
    // For "a\r\n \r\n\tb" the run covers positions 1 to 6 and its last break is at 5, so the
    // indent is the tab at 6 and the result "a\r\n\tb". The blank between the two breaks is lost;
    // kept, it would leave a line of blanks.
    auto indent = value.substr(lastBreak + 1, end - lastBreak - 1);
    out += indent.empty() ? std::string_view(" ") : indent;
    i = end;
  }
  return out;
}

}  // namespace orvo::common::mimemessage
