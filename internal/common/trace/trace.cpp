/*
 * Builds the error values and the trail of call sites they gather on the way up. Trace and Error
 * both end in TraceAt, which wraps an error in a TracedError once and afterwards appends to that
 * same object, so copies of the handle share one trail. Is takes off the outer trace and leaves
 * the walk through the wrapped errors to IsChain.
 */
#include "internal/common/trace/trace.h"

#include <fmt/format.h>

namespace orvo {

std::vector<Error> ErrorValue::Unwrap() const { return {}; }

namespace {
class PlainError : public ErrorValue {
 public:
  explicit PlainError(std::string t) : text_(std::move(t)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};
}  // namespace

Error NewError(std::string text) { return Error(std::make_shared<PlainError>(std::move(text))); }

bool IsChain(const Error& err, const Error& target) {
  // An empty target matches only an empty err; it is not looked for inside the chain.
  if (!target) return !err;
  std::vector<Error> todo{err};
  while (!todo.empty()) {
    Error cur = todo.back();
    todo.pop_back();
    // A wrapped error may be empty, and get() below would then be null.
    if (!cur) continue;
    if (cur == target) return true;
    for (auto& e : cur.get()->Unwrap()) todo.push_back(e);
  }
  return false;
}

}  // namespace orvo

namespace orvo::common::trace {

std::string QualifiedName(const std::source_location& loc) {
  // g++ gives the whole signature ("orvo::Error orvo::x::F(int) [with T = ...]");
  // the name is the last word before the parameter list.
  std::string_view s = loc.function_name();
  int depth = 0;
  size_t paren = std::string_view::npos;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // Parentheses inside template arguments do not count, so F<void(int)>(int) is cut at its
    // second parenthesis.
    if (c == '<') depth++;
    if (c == '>' && depth > 0) depth--;
    if (c == '(' && depth == 0) {
      // "operator()" is a name, not the parameter list.
      if (i >= 8 && s.substr(i - 8, 8) == "operator" && i + 1 < s.size() && s[i + 1] == ')') {
        i++;
        continue;
      }
      paren = i;
      break;
    }
  }
  // Without a parameter list paren is still npos, and the whole string is kept.
  std::string_view head = s.substr(0, paren);
  depth = 0;
  size_t start = 0;
  // Read backwards, so '>' opens a level: "orvo::Error orvo::x::F" breaks at the space and start
  // becomes 12.
  for (size_t i = head.size(); i > 0; i--) {
    char c = head[i - 1];
    if (c == '>') depth++;
    if (c == '<') depth--;
    if (c == ' ' && depth == 0) {
      start = i;
      break;
    }
  }
  return std::string(head.substr(start));
}

std::string Entry(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  size_t last = path.rfind('/');
  std::string_view shortPath = path;
  // Keeps the last directory and the file: "/a/b/c.cpp" gives "b/c.cpp". With last at 0, last - 1
  // would wrap around.
  if (last != std::string_view::npos && last > 0) {
    size_t prev = path.rfind('/', last - 1);
    shortPath = prev == std::string_view::npos ? path : path.substr(prev + 1);
  }
  return fmt::format("{} [.../{}:{}]", QualifiedName(loc), shortPath, loc.line());
}

std::string TracedError::Text() const {
  std::string out = original_.Text();
  out += " \n\nTRACE: \n";
  for (size_t i = 0; i < trace_.size(); i++) {
    if (i) out += " \n";
    out += trace_[i];
  }
  return out;
}

TracedError& TracedError::Append(const std::source_location& loc) {
  trace_.push_back(Entry(loc));
  return *this;
}

std::string TracedError::PopTrace() {
  if (trace_.empty()) return {};
  std::string last = std::move(trace_.back());
  trace_.pop_back();
  return last;
}

orvo::Error TraceAt(orvo::Error err, const std::source_location& loc) {
  if (!err) return err;
  // The handle that comes back equals the one given, as only the trail has grown.
  if (auto* t = err.Kind<TracedError>()) {
    t->Append(loc);
    return err;
  }
  auto t = std::make_shared<TracedError>(std::move(err));
  t->Append(loc);
  return orvo::Error(std::move(t));
}

orvo::Error Trace(orvo::Error err, std::source_location loc) {
  return TraceAt(std::move(err), loc);
}

orvo::Error Error(std::string text, std::source_location loc) {
  return TraceAt(orvo::NewError(std::move(text)), loc);
}

bool IsTracedError(const orvo::Error& err) { return err.Kind<TracedError>() != nullptr; }

// Takes off the outermost trace only; traced errors deeper in the chain stay.
orvo::Error UnTrace(const orvo::Error& err) {
  if (auto* t = err.Kind<TracedError>()) return t->OrigErr();
  return err;
}

bool Is(const orvo::Error& err, const orvo::Error& target) {
  return orvo::IsChain(UnTrace(err), target);
}

}  // namespace orvo::common::trace
