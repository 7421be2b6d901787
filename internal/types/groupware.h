// Records of calendars, address books, planned events with bookable resources
// and public free-time pages, shared by the groupware data layer, the DAV
// backends, the web API and the event planner.
#pragma once

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/jsoncodec/fields.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/error.h"

namespace orvo::types {

using common::jsoncodec::Bytes;
using common::jsoncodec::Time;

// Permissions on a calendar or an address book.
using CalsPermission = std::string;
using BooksPermission = std::string;
// GetCalsPermissionDesc and its address book counterpart compare with literals of their own, not
// with these constants, so a value changed here has to be changed there too.
inline constexpr std::string_view CalsPermissionAll = "all";
inline constexpr std::string_view CalsPermissionRead = "read";
inline constexpr std::string_view BooksPermissionAll = "all";
inline constexpr std::string_view BooksPermissionRead = "read";

// The permission as the notices name it; empty for an unknown value.
std::string GetCalsPermissionDesc(std::string_view p);
// Shares one helper with the calendar function, so a text added for one kind of permission appears
// for the other as well. Matching is case-sensitive: "ALL" gives an empty text.
std::string GetBooksPermissionDesc(std::string_view p);

// No ORVO_FIELDS mapping follows, so the member names themselves are the JSON keys, and renaming a
// member changes what clients receive.
struct Calendar {
  std::int64_t Id = 0;
  std::string Name;
  std::int64_t ShowFromNWeeks = 0;
  std::int64_t ShowToNWeeks = 0;
  bool AllowFreebusy = false;
  // An unset Time is written as "0001-01-01T00:00:00Z", not as null. Where a missing time must be
  // told apart from a real one, the records below use std::optional<Time>.
  Time UpdatedAt{};
  std::string Color;
  bool NotifyAllWithAccess = false;
};
// Boost.Describe reflects only the members listed here, so a new field must be added to this list
// as well as to the struct. The list order is also the order of the JSON keys.
BOOST_DESCRIBE_STRUCT(Calendar, (),
                      (Id, Name, ShowFromNWeeks, ShowToNWeeks, AllowFreebusy, UpdatedAt, Color,
                       NotifyAllWithAccess))

struct SharedCalendar {
  // The types:: qualifier is needed because the member has the same name as its type and would
  // otherwise change the meaning of that name inside the struct.
  types::Calendar Calendar;
  std::string Owner;
  CalsPermission Permissions;
  std::string OwnerStatus;
};
// Inline lifts the calendar's keys into the outer object, giving {"Id":7,...,"Owner":...} with no
// "Calendar" key. Both records then share one set of keys, so their member names must not clash.
BOOST_DESCRIBE_STRUCT(SharedCalendar, (), (Calendar, Owner, Permissions, OwnerStatus))
ORVO_FIELDS(SharedCalendar, {"Calendar", "", "", common::jsoncodec::Inline})

struct CalendarAccess {
  std::int64_t CalId = 0;
  std::string Domain;
  std::string AccessTo;
  bool IsOwner = false;
  CalsPermission Permissions;
  bool IsGroup = false;
};
BOOST_DESCRIBE_STRUCT(CalendarAccess, (), (CalId, Domain, AccessTo, IsOwner, Permissions, IsGroup))

struct CalendarObject {
  std::int64_t Id = 0;
  std::string Uid;
  Time UpdatedAt{};
  Time Start{};
  Time End{};
  bool Transparent = false;
  std::string Organizer;
  std::int64_t CalId = 0;
  bool Scheduled = false;
};
BOOST_DESCRIBE_STRUCT(CalendarObject, (),
                      (Id, Uid, UpdatedAt, Start, End, Transparent, Organizer, CalId, Scheduled))

struct CalendarAttendee {
  std::string Attendee;
  std::string Partstat;
};
BOOST_DESCRIBE_STRUCT(CalendarAttendee, (), (Attendee, Partstat))

struct CalendarObjectWithData {
  types::CalendarObject CalendarObject;
  // Written to JSON as base64 text: the two bytes "hi" become "aGk=".
  Bytes Data;
  // Copying the record copies the pointers only, so a change to an attendee through one copy is
  // visible through the others.
  std::vector<std::shared_ptr<CalendarAttendee>> Attendees;
};
BOOST_DESCRIBE_STRUCT(CalendarObjectWithData, (), (CalendarObject, Data, Attendees))
ORVO_FIELDS(CalendarObjectWithData, {"CalendarObject", "", "", common::jsoncodec::Inline})

struct Book {
  std::int64_t Id = 0;
  std::string Name;
  Time UpdatedAt{};
};
BOOST_DESCRIBE_STRUCT(Book, (), (Id, Name, UpdatedAt))

struct SharedBook {
  types::Book Book;
  std::string Owner;
  BooksPermission Permissions;
  std::string OwnerStatus;
};
BOOST_DESCRIBE_STRUCT(SharedBook, (), (Book, Owner, Permissions, OwnerStatus))
ORVO_FIELDS(SharedBook, {"Book", "", "", common::jsoncodec::Inline})

struct BookAccess {
  std::int64_t BookId = 0;
  std::string Domain;
  std::string AccessTo;
  bool IsOwner = false;
  BooksPermission Permissions;
  bool IsGroup = false;
};
BOOST_DESCRIBE_STRUCT(BookAccess, (), (BookId, Domain, AccessTo, IsOwner, Permissions, IsGroup))

struct BookObject {
  std::int64_t Id = 0;
  std::string Uid;
  Time UpdatedAt{};
  std::int64_t BookId = 0;
};
BOOST_DESCRIBE_STRUCT(BookObject, (), (Id, Uid, UpdatedAt, BookId))

struct BookObjectWithData {
  types::BookObject BookObject;
  Bytes Data;
};
BOOST_DESCRIBE_STRUCT(BookObjectWithData, (), (BookObject, Data))
ORVO_FIELDS(BookObjectWithData, {"BookObject", "", "", common::jsoncodec::Inline})

struct EventResourceData {
  std::int64_t CategoryId = 0;
  // An empty optional is distinct from identifier 0, which a plain integer could not express;
  // CategoryId, by contrast, has no unset state and starts at 0.
  std::optional<std::int64_t> OfficeId;
  std::optional<std::int64_t> Id;
};
BOOST_DESCRIBE_STRUCT(EventResourceData, (), (CategoryId, OfficeId, Id))

// Per resource identifier, the context values of its booking script. JSON
// has only text keys, so the identifiers are written as decimal texts.
struct ResourcesScriptsContexts
    : std::map<std::int64_t, std::map<std::string, boost::json::value>> {
  // Returns an object even when the map is empty, so a record without contexts shows {} and not
  // null.
  boost::json::value ToJson() const;
  // Reads into the present contents: null empties the map, while an object adds to it and leaves
  // identifiers it does not name untouched. The first bad key or value ends the reading with an
  // error, and the entries handled before it remain. A caller that wants only the input's entries
  // starts with an empty map.
  orvo::Error FromJson(const boost::json::value& v);
};

struct Event {
  std::int64_t Id = 0;
  std::string Domain;
  std::string Creator;
  std::string Subject;
  std::string Message;
  std::vector<std::string> MandatoryParticipants;
  std::vector<std::string> OptionalParticipants;
  std::int64_t DurationMins = 0;
  // Written as null while no start is set, and read back from null as an empty optional.
  std::optional<Time> Start;
  std::int64_t Status = 0;
  bool IncludeCreator = false;
  std::vector<std::shared_ptr<EventResourceData>> Resources;
  std::string CalObjectUid;
  std::int64_t ApprovalDurationMins = 0;
  std::optional<Time> ApprovalStartTime;
  std::string ApprovalSearchDepth;
  std::optional<Time> ApprovalCreatedAt;
  types::ResourcesScriptsContexts ResourcesScriptsContexts;
};
BOOST_DESCRIBE_STRUCT(Event, (),
                      (Id, Domain, Creator, Subject, Message, MandatoryParticipants,
                       OptionalParticipants, DurationMins, Start, Status, IncludeCreator, Resources,
                       CalObjectUid, ApprovalDurationMins, ApprovalStartTime, ApprovalSearchDepth,
                       ApprovalCreatedAt, ResourcesScriptsContexts))

struct EventExternalApprovalData {
  std::string Token;
  std::string Domain;
  std::int64_t EventId = 0;
  std::string Email;
  std::string Timezone;
  std::vector<std::string> FtData;
  bool Decline = false;
};
BOOST_DESCRIBE_STRUCT(EventExternalApprovalData, (),
                      (Token, Domain, EventId, Email, Timezone, FtData, Decline))

struct EventApprovalSummary {
  std::int64_t EventId = 0;
  bool ByTime = false;
  // Each participant text occurs once, with one flag; the map keeps the texts sorted, not in the
  // order they were added.
  std::map<std::string, bool> ExternalParticipantsList;
};
BOOST_DESCRIBE_STRUCT(EventApprovalSummary, (), (EventId, ByTime, ExternalParticipantsList))

struct Category {
  std::int64_t Id = 0;
  std::string Domain;
  std::string Name;
  bool OfficeBind = false;
  bool Script = false;
};
BOOST_DESCRIBE_STRUCT(Category, (), (Id, Domain, Name, OfficeBind, Script))

struct Office {
  std::int64_t Id = 0;
  std::string Domain;
  std::string Name;
  std::string Timezone;
  std::vector<std::string> WorkDays;
  std::vector<std::string> WorkTime;
};
BOOST_DESCRIBE_STRUCT(Office, (), (Id, Domain, Name, Timezone, WorkDays, WorkTime))

struct Resource {
  std::int64_t Id = 0;
  std::string Domain;
  std::string Name;
  std::int64_t CategoryId = 0;
  std::optional<std::int64_t> OfficeId;
  // Null and an empty text are different values here, so test has_value() before reading the text.
  std::optional<std::string> Script;
  bool TransparentCalObjects = false;
};
BOOST_DESCRIBE_STRUCT(Resource, (),
                      (Id, Domain, Name, CategoryId, OfficeId, Script, TransparentCalObjects))

struct ShareFreeTimeData {
  std::string Domain;
  std::string Email;
  std::string Token;
  std::string Timezone;
  std::vector<std::string> WorkDays;
  std::vector<std::string> WorkTime;
  std::int64_t TimeBetweenEventsMins = 0;
  bool TwoMonthRestriction = false;
};
BOOST_DESCRIBE_STRUCT(ShareFreeTimeData, (),
                      (Domain, Email, Token, Timezone, WorkDays, WorkTime, TimeBetweenEventsMins,
                       TwoMonthRestriction))

struct ShareFreeTimeDayElement {
  bool Free = false;
  // The bounds are held both as text and, below, as Time values. Nothing in the record ties the
  // two pairs together, so code that moves an interval has to set both.
  std::string Start;
  std::string End;
  Time RawStart{};
  Time RawEnd{};
  // Has three states: no value, an empty list, and a list of identifiers. Code that checks only
  // for emptiness must first check that a list is present.
  std::optional<std::vector<std::int64_t>> ResourcesIds;
};
BOOST_DESCRIBE_STRUCT(ShareFreeTimeDayElement, (),
                      (Free, Start, End, RawStart, RawEnd, ResourcesIds))

// The intervals of one day, in order.
using ShareFreeTimeDay = std::vector<ShareFreeTimeDayElement>;

struct ShareFreeTimeCalendar {
  bool TwoMonthRestriction = false;
  // The days run in byte order of their key texts, which is calendar order only for fixed-width
  // keys with the year first: "2024-01-09" precedes "2024-01-10", but "9" would follow "10".
  std::map<std::string, ShareFreeTimeDay> DayToData;
};
BOOST_DESCRIBE_STRUCT(ShareFreeTimeCalendar, (), (TwoMonthRestriction, DayToData))

}  // namespace orvo::types
