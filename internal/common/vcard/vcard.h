// vCard (RFC 2426 and RFC 6350) as a card: each property name with its
// occurrences in card order, each with its value, parameters and group. The
// reader unfolds lines, splits groups and multi-valued parameters and
// unescapes values; the stored form of a card is its JSON object of the same
// shape. Writing a card back as text is the DAV layer's business.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/trace/error.h"

namespace orvo::common::vcard {

// Parameter names (upper case) to their values in order; TYPE=work,voice and
// TYPE=work;TYPE=voice both give TYPE with work and voice.
using Params = std::map<std::string, std::vector<std::string>>;

// One occurrence of a property.
struct Field {
  // Unescaped; the components of a structured value (N, ADR) stay joined
  // by ";".
  std::string Value;
  vcard::Params Params;
  std::string Group;  // empty without one
  bool operator==(const Field&) const = default;
};

// Property names to their occurrences in card order.
using Card = std::map<std::string, std::vector<Field>>;

// Whether the value of the property is a list of texts separated by
// commas (CATEGORIES, NICKNAME). In such a value an escaped comma stays
// escaped, so that a comma inside one text stays apart from the commas
// between the texts.
bool IsListValued(std::string_view name);

// Reads one card: BEGIN:VCARD, its properties, END:VCARD, and nothing after
// it but blank lines. Lines end in CRLF, LF or CR; a line that begins with a
// blank or a tab continues the one before. Property and parameter names are
// upper-cased; a parameter written without "=" (TEL;HOME:) is a TYPE.
// Fails with "vcard: line N: ..." for a line without ":", a continuation
// with nothing to continue, a bad name, an unclosed quote, a nested card or
// text after the end, and with "vcard: ..." for a missing BEGIN, END or
// VERSION: a card without VERSION cannot be written back.
orvo::Result<Card> Read(std::string_view text);

// The stored JSON object of a card: {"NAME": [{"Value", "Params", "Group"}]},
// Params null for a property without parameters.
std::string EncodeStored(const Card& card);
// Reads the stored form back; a missing Group is empty, null Params none.
orvo::Result<Card> DecodeStored(std::string_view json);

}  // namespace orvo::common::vcard
