// Traced errors: an error carries the whole path it travelled up, one entry
// per call site that passed it through Trace. Logs show the trail; users and
// peers are shown only UnTrace(err).
#pragma once

#include <source_location>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/common/trace/error.h"

namespace orvo::common::trace {

using orvo::Fail;
using orvo::Result;
using orvo::W;

class TracedError : public ErrorValue {
 public:
  explicit TracedError(orvo::Error original) : original_(std::move(original)) {}

  std::string Text() const override;
  // Is and As reach the wrapped error directly.
  std::vector<orvo::Error> Unwrap() const override { return {original_}; }

  const orvo::Error& OrigErr() const { return original_; }
  void SetOriginal(orvo::Error e) { original_ = std::move(e); }
  const std::vector<std::string>& Trail() const { return trace_; }

  // Adds the entry for a call site ("%s [%s:%d]").
  TracedError& Append(const std::source_location& loc);
  void AddCustomTrace(std::string text) { trace_.push_back(std::move(text)); }
  std::string PopTrace();

 private:
  orvo::Error original_;
  std::vector<std::string> trace_;
};

// The trail entry of a call site: qualified function, ".../dir/file", line.
std::string Entry(const std::source_location& loc);
// The qualified name of the function of a call site, without return type and
// parameters ("orvo::config::LoadIni").
std::string QualifiedName(const std::source_location& loc);

orvo::Error Trace(orvo::Error err, std::source_location loc = std::source_location::current());

// The failing side of a Result with the error traced at the call site, for
// the early return that passes a failure up:
//   auto v = Load(ctx);
//   if (!v) return trace::Failure(v);
// A Result or an Error may be given; the return stays at the call site.
template <class T>
std::unexpected<orvo::Error> Failure(const orvo::Result<T>& r,
                                     std::source_location loc = std::source_location::current()) {
  return orvo::Fail(Trace(r.error(), loc));
}
inline std::unexpected<orvo::Error> Failure(
    orvo::Error err, std::source_location loc = std::source_location::current()) {
  return orvo::Fail(Trace(std::move(err), loc));
}

// f(*r) when r holds a value, else r's failure; a failure of either is traced
// at the call site. f returns an Error or a Result, and so does WithValue:
//   return trace::WithValue(currentPool(), [&](auto& p) { return Query(ctx, *p); });
template <class T, class F>
auto WithValue(const orvo::Result<T>& r, F&& f,
               std::source_location loc = std::source_location::current())
    -> std::invoke_result_t<F, const T&> {
  using R = std::invoke_result_t<F, const T&>;
  if constexpr (std::is_same_v<R, orvo::Error>) {
    if (!r) return Trace(r.error(), loc);
    return Trace(f(*r), loc);
  } else {
    if (!r) return Failure(r, loc);
    R v = f(*r);
    if (!v) return Failure(v, loc);
    return v;
  }
}

// A new traced error with a plain error of that text inside.
orvo::Error Error(std::string text, std::source_location loc = std::source_location::current());

// A format string that remembers where it was written, so Errorf can name its
// caller in the trail.
template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> fmt;
  std::source_location loc;
  template <class S>
  consteval FormatAt(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
};

orvo::Error TraceAt(orvo::Error err, const std::source_location& loc);

// Formats a new traced error; arguments given as W(err) are wrapped ("%w"),
// plain errors only print ("%v").
template <class... Args>
orvo::Error Errorf(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  return TraceAt(orvo::Wrapf(f.fmt, std::forward<Args>(args)...), f.loc);
}

bool IsTracedError(const orvo::Error& err);
orvo::Error UnTrace(const orvo::Error& err);

// True when err (its original, for a traced error) is target or wraps it.
bool Is(const orvo::Error& err, const orvo::Error& target);

// The first error of kind T along the chain of err, or null.
template <class T>
T* As(const orvo::Error& err) {
  orvo::Error e = err;
  if (auto* t = e.Kind<TracedError>()) {
    if constexpr (std::is_same_v<T, TracedError>) return t;
    e = t->OrigErr();
  }
  std::vector<orvo::Error> todo{e};
  while (!todo.empty()) {
    orvo::Error cur = todo.back();
    todo.pop_back();
    if (!cur) continue;
    if (auto* k = cur.Kind<T>()) return k;
    auto next = cur.get()->Unwrap();
    for (auto it = next.rbegin(); it != next.rend(); ++it) todo.push_back(*it);
  }
  return nullptr;
}

}  // namespace orvo::common::trace
