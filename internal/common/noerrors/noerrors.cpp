/*
 * Turns a raised fault into an error whose trail is a list of stack entries. A Panicked stores
 * bare addresses when it is built, and they are resolved to names and lines when Dump is called.
 * The dump is text with two lines per frame; AppendEntries has formatPanicStack parse it and adds
 * the entries to the error, wrapping the error first if it is not yet traced. Other exceptions
 * carry no frames, so the stack is captured in the handler that caught them.
 */
#include "internal/common/noerrors/noerrors.h"

#define BOOST_STACKTRACE_LINK
#include <cxxabi.h>

#include <boost/stacktrace.hpp>

namespace orvo::common::noerrors {

namespace trace = orvo::common::trace;

namespace {

// Frames of the capture itself count towards this limit; the outermost frames of a deeper stack
// are cut.
constexpr size_t kMaxFrames = 100;

// The addresses are return addresses; one byte back lies in the call itself,
// which names the right function and line even when the call is the last
// instruction of its function (a call of a function that never returns).
std::vector<const void*> CaptureFrames() {
  std::vector<const void*> out;
  for (const auto& f : boost::stacktrace::stacktrace(0, kMaxFrames))
    out.push_back(static_cast<const char*>(f.address()) - 1);
  return out;
}

// Frames of the capture and of this package sit at the top of every
// captured stack; the dump shows them above the "panic(" line.
bool IsMachinery(const std::string& name) {
  // The package name is searched for anywhere in the text because the demangled name of a function
  // template begins with its return type.
  return name.starts_with("boost::stacktrace") ||
         name.find("orvo::common::noerrors::") != std::string::npos;
}

std::string Position(const boost::stacktrace::frame& f) {
  std::string file = f.source_file();
  // Without source information the address stands in, so the frame still has its position line.
  if (file.empty()) return fmt::format("{}", f.address());
  return fmt::format("{}:{}", file, f.source_line());
}

std::string RenderDump(const std::vector<const void*>& frames, const std::string& what) {
  std::string out = "task [running]:\n";
  size_t i = 0;
  std::string lastMachinery = "?";
  for (; i < frames.size(); i++) {
    boost::stacktrace::frame f(frames[i]);
    std::string name = f.name();
    // Stops at the first foreign frame. Frames of this package further out, such as the
    // PanicToError that ran the function, are therefore listed below the panic line.
    if (!IsMachinery(name)) break;
    out += fmt::format("{}\n\t{}\n", name, Position(f));
    lastMachinery = Position(f);
  }
  // The position is that of the last frame skipped, or "?" if there was none; the line is needed
  // because the parser skips two lines here.
  out += fmt::format("panic({})\n\t{}\n", what, lastMachinery);
  for (; i < frames.size(); i++) {
    boost::stacktrace::frame f(frames[i]);
    std::string name = f.name();
    out += fmt::format("{}\n\t{}\n", name.empty() ? "?" : name, Position(f));
  }
  return out;
}

// The entries go after those already in the trail, as the dump lists them.
orvo::Error AppendEntries(orvo::Error err, std::string_view dump) {
  // An error that is already traced is extended in place, so other handles to the same object see
  // the new entries as well.
  auto* t = err.Kind<trace::TracedError>();
  if (!t) {
    auto fresh = std::make_shared<trace::TracedError>(std::move(err));
    t = fresh.get();
    err = orvo::Error(std::move(fresh));
  }
  for (auto& e : formatPanicStack(dump)) t->AddCustomTrace(std::move(e));
  return err;
}

std::string CurrentExceptionType() {
  // Gives a type only while an exception is being handled, so callers must be inside a catch
  // block.
  const std::type_info* t = abi::__cxa_current_exception_type();
  return t ? util::TypeName(*t) : "unknown";
}

}  // namespace

// Runs while the throw expression is evaluated, before any unwinding, so the raiser's frames are
// still on the stack when they are captured.
Panicked::Panicked(Kind kind, orvo::Error err, std::string text, std::string typeName)
    : kind_(kind),
      err_(std::move(err)),
      text_(std::move(text)),
      typeName_(std::move(typeName)),
      frames_(CaptureFrames()) {
  // Built once and stored, because what() hands out a pointer into it.
  what_ = kind_ == Kind::Error ? trace::UnTrace(err_).Text() : text_;
}

// The panic line gets the type name, not the raised text, so line breaks in a text cannot upset
// the pairing of lines.
std::string Panicked::Dump() const { return RenderDump(frames_, typeName_); }

void Panic(orvo::Error err) {
  throw Panicked(Panicked::Kind::Error, std::move(err), {}, "orvo::Error");
}

void Panic(std::string_view text) {
  throw Panicked(Panicked::Kind::Text, {}, std::string(text), "std::string");
}

std::string StackDump(const std::exception_ptr& e) {
  try {
    // Rethrowing is the way to get at the type of the exception. e must not be null here.
    std::rethrow_exception(e);
  } catch (const Panicked& p) {
    return p.Dump();
  } catch (...) {
    return RenderDump(CaptureFrames(), CurrentExceptionType());
  }
}

orvo::Error ExceptionToError(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const Panicked& p) {
    // This handler must come before the one for std::exception: Panicked derives from that class
    // and would lose its kind and its own stack there.
    switch (p.kind()) {
      case Panicked::Kind::Error:
        return AppendEntries(p.Err(), p.Dump());
      case Panicked::Kind::Text:
        return AppendEntries(orvo::NewError(p.Text()), p.Dump());
      case Panicked::Kind::Other:
        return orvo::NewError(
            fmt::format("error type: {}; error value: {}", p.TypeName(), p.Text()));
    }
  } catch (const std::exception& ex) {
    // The raise has been unwound by now, so the trail starts from the code that called for the
    // conversion.
    return AppendEntries(orvo::NewError(ex.what()),
                         RenderDump(CaptureFrames(), CurrentExceptionType()));
  } catch (...) {
    // Nothing is known of the value but its type.
    return orvo::NewError(
        fmt::format("error type: {}; error value: {}", CurrentExceptionType(), "?"));
  }
  return {};
}

orvo::Error PanicToError(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return ExceptionToError(std::current_exception());
  }
  return {};
}

orvo::Error BuildTrace(orvo::Error err, std::string_view dump) {
  return AppendEntries(std::move(err), dump);
}

std::vector<std::string> formatPanicStack(std::string_view dump) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = dump.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(dump.substr(start));
      break;
    }
    lines.push_back(dump.substr(start, nl - start));
    start = nl + 1;
  }
  size_t from = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].starts_with("panic(")) {
      // Skips the panic line and its position line. In a dump without a panic line, from stays 0
      // and pairing starts at the first line.
      from = i + 2;
      break;
    }
  }
  std::vector<std::string> out;
  for (size_t i = from + 1; i < lines.size(); i += 2) {
    std::string_view pos = lines[i];
    if (pos.starts_with('\t')) pos.remove_prefix(1);
    out.push_back(fmt::format("{} [{}]", lines[i - 1], pos));
  }
  return out;
}

}  // namespace orvo::common::noerrors
