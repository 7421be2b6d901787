/*
 * Fills placeholders in migration steps as they are read. TemplatedSource passes navigation
 * straight to the source it wraps, while ReadUp and ReadDown send the step's body through Expand
 * with the variables that the options stored. Expand walks the text once, copying plain stretches
 * and replacing actions, and fails on an action it does not know. Options must be applied before
 * the first read, since a step is expanded with the variables held at that moment.
 */
#include "internal/common/migrate-template/migratetemplate.h"

#include <algorithm>

#include <fmt/format.h>

namespace orvo::common::migratetemplate {

Option WithVars(M vars) {
  return [vars = std::move(vars)](TemplatedSource& s) {
    for (const auto& [k, v] : vars) s.Vars()[k] = v;
  };
}

std::shared_ptr<migrate::Source> WrapList(std::shared_ptr<migrate::Source> inner,
                                          const std::vector<Option>& options) {
  auto s = std::make_shared<TemplatedSource>(std::move(inner));
  for (const auto& o : options) o(*s);
  return s;
}

// The newly opened source is wrapped again with a copy of the variables; returning it bare would
// hand out steps with their placeholders unfilled.
orvo::Result<std::shared_ptr<migrate::Source>> TemplatedSource::Open(std::string_view address) {
  auto opened = inner_->Open(address);
  if (!opened) return Fail(opened.error());
  auto s = std::make_shared<TemplatedSource>(*opened);
  s->vars_ = vars_;
  return std::shared_ptr<migrate::Source>(s);
}

// A read error is passed on before the body is touched. If the expansion fails, out keeps the
// unexpanded body, so it must not be used after an error.
orvo::Error TemplatedSource::Expanded(orvo::Error readErr, migrate::Step& out) const {
  if (readErr) return readErr;
  auto text = Expand(out.body, vars_);
  if (!text) return text.error();
  out.body = std::move(*text);
  return {};
}

orvo::Error TemplatedSource::ReadUp(std::uint64_t v, migrate::Step& out) {
  // The read runs while the arguments are evaluated, and out is passed by reference, so Expanded
  // sees the body just read.
  return Expanded(inner_->ReadUp(v, out), out);
}

orvo::Error TemplatedSource::ReadDown(std::uint64_t v, migrate::Step& out) {
  return Expanded(inner_->ReadDown(v, out), out);
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsWord(char c) { return IsWordStart(c) || (c >= '0' && c <= '9'); }

// An empty value passes as well.
bool SafeFragment(std::string_view v) {
  return v.size() <= 63 && std::all_of(v.begin(), v.end(), IsWord);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// With x = "1", "a {{- .x -}} b" gives "a1b": the left mark strips the space after "a", and the
// right one sets trimNext, which strips the space before "b" on the next turn. Inserted values are
// not scanned again.
orvo::Result<std::string> Expand(std::string_view text, const M& vars) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool trimNext = false;
  while (pos <= text.size()) {
    std::size_t open = text.find("{{", pos);
    std::string_view plain =
        text.substr(pos, open == std::string_view::npos ? text.npos : open - pos);
    if (trimNext)
      while (!plain.empty() && IsSpace(plain.front())) plain.remove_prefix(1);
    trimNext = false;
    if (open == std::string_view::npos) {
      out += plain;
      break;
    }
    int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + open, '\n'));
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos)
      return Fail(orvo::Wrapf("template: :{}: unclosed action", line));
    std::string_view action = text.substr(open + 2, close - open - 2);
    // The mark needs a blank beside its dash, so "{{-.x}}" is not a trim and ends as an
    // unsupported action.
    if (action.size() >= 2 && action[0] == '-' && IsSpace(action[1])) {
      while (!plain.empty() && IsSpace(plain.back())) plain.remove_suffix(1);
      action.remove_prefix(1);
    }
    if (action.size() >= 2 && action.back() == '-' && IsSpace(action[action.size() - 2])) {
      trimNext = true;
      action.remove_suffix(1);
    }
    // Written only now, because the action's left mark may still shorten the text before it.
    out += plain;
    pos = close + 2;
    action = Trim(action);
    if (action.size() >= 4 && action.substr(0, 2) == "/*" &&
        action.substr(action.size() - 2) == "*/")
      continue;
    // Takes a single name only; ".a.b" fails here because of the second dot.
    if (action.size() >= 2 && action[0] == '.' && IsWordStart(action[1]) &&
        std::all_of(action.begin() + 1, action.end(), IsWord)) {
      std::string name(action.substr(1));
      auto it = vars.find(name);
      if (it == vars.end()) {
        out += "<no value>";
        continue;
      }
      // Checked at the point of use, so an unsuitable value that no step mentions does no harm.
      if (!SafeFragment(it->second))
        return Fail(
            orvo::Wrapf("template: :{}: the value of .{} is not a safe identifier fragment: \"{}\"",
                        line, name, it->second));
      out += it->second;
      continue;
    }
    if (!action.empty() && IsWordStart(action[0])) {
      auto end = std::find_if_not(action.begin(), action.end(), IsWord);
      std::string_view word = action.substr(0, end - action.begin());
      static constexpr std::string_view kKeywords[] = {
          "if", "else", "end", "range", "with", "define", "template", "block", "break", "continue"};
      // Only the error differs: "{{foo}}" is reported as an undefined function, while "{{if .x}}"
      // falls through to the unsupported action.
      if (std::find(std::begin(kKeywords), std::end(kKeywords), word) == std::end(kKeywords))
        return Fail(orvo::Wrapf("template: :{}: function \"{}\" not defined", line, word));
    }
    return Fail(orvo::Wrapf("template: :{}: unsupported action \"{{{{{}}}}}\"", line, action));
  }
  return out;
}

}  // namespace orvo::common::migratetemplate
