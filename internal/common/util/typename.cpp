#include "internal/common/util/typename.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace orvo::common::util {

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && out ? out.get() : mangled;
  // The standard string's full name says nothing more than its usual one.
  static constexpr std::string_view kLong =
      "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
  for (size_t at; (at = name.find(kLong)) != std::string::npos;)
    name.replace(at, kLong.size(), "std::string");
  return name;
}

}  // namespace orvo::common::util
