// Edits of a stored message's header as raw bytes: lines that an edit does not
// touch stay byte for byte as they were. A header here is the header block
// without the CRLF that ends its last field, lines separated by CRLF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::common::mimemessage {

// The header of a message and the position of the CRLF CRLF that ends it;
// empty and 0 when there is none or the message begins with it.
std::pair<std::string, std::size_t> GetHeaderBytesAndEndPtr(std::string_view msg);

// The values of every field of the key, in header order, trimmed; continuation
// lines are joined with a LF.
std::vector<std::string> GetKeyFromHeader(std::string_view header, std::string_view key);

// The header without the fields of the key and their continuation lines.
std::string DelKeyFromHeader(std::string_view header, std::string_view key);

// The header with the index-th field of the key (from 1) replaced by one
// "key: value" line; an index out of range changes nothing.
std::string ReplaceKeyInHeader(std::string_view header, std::string_view key, int index,
                               std::string_view value);

// The header with "Message-ID: <id>" appended when no line is a Message-ID field.
std::string AddMessageIDifNotExists(std::string_view header, std::string_view id);

// "key: value" CRLF in front of the header.
std::string PrependHeaderByKey(std::string_view header, std::string_view key,
                               std::string_view value);

// A field value that cannot start a field of its own: every run of line breaks
// (with the blanks around it) becomes one fold, CRLF and the blanks that
// followed it or a single blank; line breaks at the end are dropped. A value
// without CR and LF comes back unchanged.
std::string SafeFieldValue(std::string_view value);

}  // namespace orvo::common::mimemessage
