// Type names for texts that print the type of a value (Go's "%T").
#pragma once

#include <string>
#include <typeinfo>

namespace orvo::common::util {

// The readable C++ name of a mangled type name ("int", "std::string",
// "orvo::types::User").
std::string Demangle(const char* mangled);

template <class T>
std::string TypeName() {
  return Demangle(typeid(T).name());
}

inline std::string TypeName(const std::type_info& t) { return Demangle(t.name()); }

}  // namespace orvo::common::util
