// Removing markup from HTML text.
#pragma once

#include <string>
#include <string_view>

namespace orvo::common::util::html {

// The text of an HTML fragment with every element removed (a policy that
// allows no element): the text between tags stays, HTML-escaped, while
// comments and the content of script and style elements are dropped.
std::string StripTags(std::string_view html);

}  // namespace orvo::common::util::html
