// The error value shared by the whole server: a cheap handle that is empty on
// success. Errors compare by identity, so process-wide sentinels work as in
// `if (Is(err, ErrNoRows))`.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>  // std::ignore, the plain-sight drop of an error
#include <vector>

#include <fmt/format.h>

namespace orvo {

class Error;

// What an error value is made of. Subclasses give their text and, when they
// wrap other errors, the errors they wrap (the "%w" chain).
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
  virtual std::vector<Error> Unwrap() const;
};

// Dropping an Error or a Result is a compile error: handle it, log it, or
// drop it in plain sight with `std::ignore = f();`.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}
  explicit Error(std::shared_ptr<ErrorValue> v) : v_(std::move(v)) {}

  explicit operator bool() const { return v_ != nullptr; }
  bool operator==(const Error& o) const { return v_ == o.v_; }
  bool operator==(std::nullptr_t) const { return v_ == nullptr; }

  // The error's text; empty for no error.
  std::string Text() const { return v_ ? v_->Text() : std::string(); }

  ErrorValue* get() const { return v_.get(); }
  const std::shared_ptr<ErrorValue>& ptr() const { return v_; }

  // The value as kind T when it is one (no look along the chain: see As).
  template <class T>
  T* Kind() const {
    return dynamic_cast<T*>(v_.get());
  }

 private:
  std::shared_ptr<ErrorValue> v_;
};

// A value or the error that stopped it: std::expected that may not be dropped.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

// Makes the failing side of a Result: `return Fail(err);`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A plain error with a fixed text (Go's errors.New). Each call makes a
// distinct error.
Error NewError(std::string text);

// An error with its own text that wraps others: what "%w" produces.
class WrapError : public ErrorValue {
 public:
  WrapError(std::string text, std::vector<Error> wrapped)
      : text_(std::move(text)), wrapped_(std::move(wrapped)) {}
  std::string Text() const override { return text_; }
  std::vector<Error> Unwrap() const override { return wrapped_; }

 private:
  std::string text_;
  std::vector<Error> wrapped_;
};

// Marks an argument of Errorf/Wrapf as wrapped ("%w"): it prints as its text
// and the new error wraps it. A plain Error argument only prints ("%v").
struct W {
  Error err;
  explicit W(Error e) : err(std::move(e)) {}
};

namespace detail {
inline void CollectWrapped(std::vector<Error>&) {}
template <class A, class... Rest>
void CollectWrapped(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, W>) out.push_back(a.err);
  CollectWrapped(out, rest...);
}
}  // namespace detail

// Go's fmt.Errorf without a trace: formats with fmt and wraps every W argument.
template <class... Args>
Error Wrapf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> wrapped;
  detail::CollectWrapped(wrapped, args...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if (wrapped.empty()) return NewError(std::move(text));
  return Error(std::make_shared<WrapError>(std::move(text), std::move(wrapped)));
}

// The identity test along the wrap chain, without regard to traces (see
// trace::Is for the traced form, which every caller should use).
bool IsChain(const Error& err, const Error& target);

}  // namespace orvo

template <>
struct fmt::formatter<orvo::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvo::Error& e, Ctx& ctx) const {
    std::string t = e ? e.Text() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(t, ctx);
  }
};

template <>
struct fmt::formatter<orvo::W> : fmt::formatter<orvo::Error> {
  template <class Ctx>
  auto format(const orvo::W& w, Ctx& ctx) const {
    return fmt::formatter<orvo::Error>::format(w.err, ctx);
  }
};
