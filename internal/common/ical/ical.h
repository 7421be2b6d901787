// iCalendar (RFC 5545) as a tree of components, properties and parameters,
// read from and written to its text form. Names are upper-cased on reading;
// values are kept exactly as written (escapes included), because the stored
// form of calendar objects is this tree and must not change what a client
// sent. Typed values (dates, recurrences) are read elsewhere from the value
// texts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/trace/error.h"

namespace orvo::common::ical {

inline constexpr std::string_view CompCalendar = "VCALENDAR";
inline constexpr std::string_view CompEvent = "VEVENT";

// A property parameter: its upper-case name and its values, unquoted; a
// parameter written as NAME=a,"b,c" has the values a and b,c.
struct Param {
  std::string Name;
  std::vector<std::string> Values;
  bool operator==(const Param&) const = default;
};

struct Prop {
  std::string Name;  // upper case
  std::vector<ical::Param> Params;
  std::string Value;  // as written
  bool operator==(const Prop&) const = default;

  // The values of the parameter of that name (case-insensitive), or null.
  const std::vector<std::string>* ParamValues(std::string_view name) const;
  // The first value of that parameter; empty when there is none.
  std::string ParamValue(std::string_view name) const;
};

// Properties of one name, in the order they appeared.
struct PropList {
  std::string Name;  // upper case
  std::vector<ical::Prop> Props;
  bool operator==(const PropList&) const = default;
};

struct Component {
  std::string Name;  // upper case
  // Grouped by name, in the order each name first appeared.
  std::vector<PropList> Props;
  std::vector<Component> Children;
  bool operator==(const Component&) const = default;

  // The properties of that name (case-insensitive); null when none.
  const std::vector<ical::Prop>* Get(std::string_view name) const;
  std::vector<ical::Prop>* Get(std::string_view name);
  // The first property of that name, or null.
  const ical::Prop* First(std::string_view name) const;
  // Appends a property after those of its name.
  void Add(ical::Prop p);
};

// Reads one iCalendar object: a VCALENDAR component and nothing after it but
// blank lines. Lines end in CRLF or LF; a line that begins with a blank or a
// tab continues the one before. Fails with "ical: line N: ..." for a line
// without ":", a continuation with no line to continue, an END that closes
// no open component or another one, text after the end, a missing END, and
// an object that is no VCALENDAR.
orvo::Result<Component> Read(std::string_view text);

// Writes the component as iCalendar text: CRLF line ends, lines folded at 75
// octets without splitting a UTF-8 character, parameter values quoted when
// they hold ":", ";" or ",". Fails, writing nothing, for what the text form
// cannot carry: an empty or malformed name, a value with a line break or
// another control character, a parameter value with a double quote.
orvo::Result<std::string> Write(const Component& c);

// Appends the text of the component to out; on failure out is unchanged.
orvo::Error WriteTo(std::string& out, const Component& c);

}  // namespace orvo::common::ical
