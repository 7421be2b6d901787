// RFC 2047 texts of header fields: display names encoded for writing, and a
// lenient decoder for whatever mail clients put into headers.
#pragma once

#include <string>
#include <string_view>

namespace orvo::common::rawmessage {

// The text as the display name of an address: empty stays empty; printable
// ASCII with blanks and tabs is quoted (backslash before '"' and '\');
// anything else becomes UTF-8 encoded words, B-encoded when the text holds
// a character that an encoded word in a phrase must not, else Q-encoded.
std::string EncodeRFC2047(std::string_view text);

// Decodes the encoded words of a header text into UTF-8 in any charset the
// charset lookup knows, repeating while that changes something and
// repairing blanks inside the first word; line breaks become blanks. A text
// that was decoded and holds "=" gets the part after the first "=" quoted.
std::string DecodeRFC2047(std::string_view text);

}  // namespace orvo::common::rawmessage
