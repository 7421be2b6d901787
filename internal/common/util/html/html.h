// Removing markup from HTML text, and writing text into HTML.
#pragma once

#include <string>
#include <string_view>

namespace orvo::common::util::html {

// The text of an HTML fragment with every element removed (a policy that
// allows no element): the text between tags stays, HTML-escaped, while
// comments and the content of script and style elements are dropped.
std::string StripTags(std::string_view html);

// The text with &, <, >, " and ' written as character references, so that it
// reads as text in element content and in quoted attribute values.
std::string EscapeText(std::string_view s);

}  // namespace orvo::common::util::html
