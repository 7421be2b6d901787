// Faults ("panics") turned into ordinary traced errors. Code that finds a
// state it cannot go on from raises it with Panic, which records the stack
// at that point; PanicToError, the task entry points (through
// ExceptionToError) and the web engine's recovery step (through BuildTrace)
// catch it and hand on an error whose trail is that stack, innermost frame
// first, beginning with the function that called Panic.
//
// Any other exception is caught the same way, but a C++ exception keeps no
// stack of its own: its trail is the stack of the place that caught it.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "internal/common/trace/trace.h"
#include "internal/common/util/typename.h"

namespace orvo::common::noerrors {

// What Panic raised, with the stack of the raise.
class Panicked : public std::exception {
 public:
  enum class Kind { Error, Text, Other };

  Panicked(Kind kind, orvo::Error err, std::string text, std::string typeName);

  const char* what() const noexcept override { return what_.c_str(); }
  Kind kind() const { return kind_; }
  // The raised error (Kind::Error).
  const orvo::Error& Err() const { return err_; }
  // The raised text (Kind::Text) or the text form of the raised value.
  const std::string& Text() const { return text_; }
  // The type of the raised value.
  const std::string& TypeName() const { return typeName_; }
  // The stack dump of the raise (see formatPanicStack).
  std::string Dump() const;

 private:
  Kind kind_;
  orvo::Error err_;
  std::string text_, typeName_, what_;
  std::vector<const void*> frames_;
};

// Raises a fault with an error, a text, or any value that fmt can print.
[[noreturn, gnu::noinline]] void Panic(orvo::Error err);
[[noreturn, gnu::noinline]] void Panic(std::string_view text);

template <class T>
requires(!std::is_convertible_v<const T&, std::string_view> &&
         !std::is_convertible_v<const T&, orvo::Error>)
    [[noreturn, gnu::noinline]] void Panic(const T& value) {
  throw Panicked(Panicked::Kind::Other, {}, fmt::format("{}", value), util::TypeName<T>());
}

// Runs fn. No error when it returns; when it raises, the fault as an error:
// a raised traced error gets the stack entries appended to its own trail; a
// text or another error becomes a new traced error whose trail is the stack;
// any other value an untraced "error type: %T; error value: %v".
orvo::Error PanicToError(const std::function<void()>& fn);

// The same conversion for an exception already caught (a TaskGroup's fault
// handler, a connection's entry point).
orvo::Error ExceptionToError(const std::exception_ptr& e);

// The stack dump that belongs to a caught exception: the one of the raise
// for a Panic, otherwise the stack of the caller.
std::string StackDump(const std::exception_ptr& e);

// Traces err (wrapping it when it is not yet traced, without an entry for
// this call) and appends the entries of the dump.
orvo::Error BuildTrace(orvo::Error err, std::string_view dump);

// The entries "%s [%s]" of a dump: one per frame after the "panic(" line and
// its position line, innermost first, from each function line and its
// position line without the leading tab.
std::vector<std::string> formatPanicStack(std::string_view dump);

}  // namespace orvo::common::noerrors
