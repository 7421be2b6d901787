// Texts of unknown character set turned into UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/trace/error.h"

namespace orvo::common::util::mailnet {

struct Utf8Text {
  std::string text;
  std::string charset;  // as the detector named it
  orvo::Error err;
};

// Detects the character set on the first 1024 bytes and converts the whole
// input to UTF-8 without NUL bytes and invalid sequences. A failed detection
// or conversion gives an error (with the detected name, if any) and no text.
Utf8Text ToUtf8(std::string_view data);

// The text without NUL bytes and without bytes that are not valid UTF-8.
std::string CleanUTF8(std::string_view s);

}  // namespace orvo::common::util::mailnet
