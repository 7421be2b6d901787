// The XML elements of CalDAV requests and answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/engines/web/dav/webdav/caldav/caldav.h"
#include "internal/engines/web/dav/webdav/internal/elements.h"

namespace orvo::engines::web::dav::webdav::caldav {

using internal::Any;
using internal::Child;
using internal::ChildNS;
using internal::Empty;
using internal::RawHref;

// Binds CalDAV XML elements to C++ types, so that request bodies can be read into them and answers
// written from them. A Name constant pairs a namespace with a tag, and the XMLFields of a struct
// pairs its members with child tags. Elements that hold just one href, text or number are aliases
// of shared templates keyed by such a Name, while those with several or repeated children get a
// struct. Parts that carry attributes stay raw elements, which the Decode functions turn into
// typed requests.
inline const Name CalendarName{Namespace, "calendar"};
inline const Name CalendarHomeSetName{Namespace, "calendar-home-set"};
inline const Name CalendarUserAddressSetName{Namespace, "calendar-user-address-set"};
// XML names are case-sensitive, so the capital URL here and in the outbox name is part of the tag.
inline const Name ScheduleInboxURLName{Namespace, "schedule-inbox-URL"};
inline const Name ScheduleOutboxURLName{Namespace, "schedule-outbox-URL"};
inline const Name CalendarDescriptionName{Namespace, "calendar-description"};
inline const Name SupportedCalendarDataName{Namespace, "supported-calendar-data"};
inline const Name SupportedCalendarComponentSetName{Namespace, "supported-calendar-component-set"};
// Serves three roles: the query element that says what to return, the text in an answer, and the
// attribute-only child of supported-calendar-data.
inline const Name CalendarDataName{Namespace, "calendar-data"};
inline const Name CompName{Namespace, "comp"};
// This is a privilege listed inside current-user-privilege-set, not a property of its own.
inline const Name ReadFreeBusyName{Namespace, "read-free-busy"};
inline const Name MaxResourceSizeName{Namespace, "max-resource-size"};
inline const Name CalendarQueryName{Namespace, "calendar-query"};
inline const Name CalendarMultigetName{Namespace, "calendar-multiget"};
// The colour and the ctag are extensions outside the CalDAV namespace; under Namespace, clients
// asking for them would not find them.
inline const Name CalendarColorName{AppleICalNamespace, "calendar-color"};
inline const Name CalendarGetCtagName{CalendarServerNamespace, "getctag"};

using CalendarHomeSet = internal::HrefProperty<CalendarHomeSetName>;

struct CalendarUserAddressSet {
  static inline const Name XMLName = CalendarUserAddressSetName;
  std::vector<RawHref> Hrefs;
  static constexpr auto XMLFields() {
    // href belongs to WebDAV itself, so its namespace is given explicitly rather than the CalDAV
    // one of the enclosing element.
    return std::make_tuple(ChildNS(&CalendarUserAddressSet::Hrefs, "DAV:", "href"));
  }
};

using ScheduleInboxURL = internal::HrefProperty<ScheduleInboxURLName>;
using ScheduleOutboxURL = internal::HrefProperty<ScheduleOutboxURLName>;
using CalendarDescription = internal::TextProperty<CalendarDescriptionName>;
using CalendarColor = internal::TextProperty<CalendarColorName>;
using CalendarGetCtag = internal::TextProperty<CalendarGetCtagName>;
using MaxResourceSize = internal::NumberProperty<MaxResourceSizeName>;
// calendar-data in an answer: the iCalendar text.
using CalendarDataResp = internal::TextProperty<CalendarDataName>;

// The filter of a calendar-query; its comp-filter carries attributes and is
// read from the captured element.
struct filter {
  static inline const Name XMLName{Namespace, "filter"};
  // Can be empty, so check the size before handing the first element to DecodeCompFilter.
  std::vector<RawXMLValue> Raw;
  static constexpr auto XMLFields() { return std::make_tuple(Any(&filter::Raw)); }
};

struct calendarQuery {
  static inline const Name XMLName = CalendarQueryName;
  // Prop, AllProp and PropName are alternative ways to say which properties are wanted. Nothing
  // here stops a body from setting more than one, so the code that uses the query has to pick an
  // order.
  std::optional<internal::Prop> Prop;
  // An allprop element has no content, so its presence is the whole message and the optional
  // records just that.
  std::optional<Empty> AllProp;
  std::optional<Empty> PropName;
  std::optional<caldav::filter> Filter;
  static constexpr auto XMLFields() {
    return std::make_tuple(
        Child(&calendarQuery::Prop, "prop"), Child(&calendarQuery::AllProp, "allprop"),
        Child(&calendarQuery::PropName, "propname"), Child(&calendarQuery::Filter, "filter"));
  }
};

using calendarMultiget = internal::MultigetReport<CalendarMultigetName>;

// The schedule-response of the outbox.
struct recipient {
  static inline const Name XMLName{Namespace, "recipient"};
  RawHref Href;
  static constexpr auto XMLFields() { return std::make_tuple(Child(&recipient::Href, "href")); }
};

struct scheduleResponseItem {
  static inline const Name XMLName{Namespace, "response"};
  caldav::recipient Recipient;
  std::string RequestStatus;
  // Takes finished iCalendar text, so the reply component has to be serialised before this item is
  // filled.
  std::string CalendarData;
  static constexpr auto XMLFields() {
    return std::make_tuple(Child(&scheduleResponseItem::Recipient, "recipient"),
                           Child(&scheduleResponseItem::RequestStatus, "request-status"),
                           Child(&scheduleResponseItem::CalendarData, "calendar-data"));
  }
};

struct ScheduleResponse {
  static inline const Name XMLName{Namespace, "schedule-response"};
  // A single item, not a list: one answer covers one recipient, matching the single recipient that
  // NewSheduleResp takes.
  scheduleResponseItem Response;
  static constexpr auto XMLFields() {
    return std::make_tuple(Child(&ScheduleResponse::Response, "response"));
  }
};

// The answer to a scheduling request: the reply as iCalendar text inside a
// schedule-response for the recipient. Fails only when the reply cannot be
// written.
orvo::Result<ScheduleResponse> NewSheduleResp(const std::string& recipient,
                                              const common::ical::Component& reply);

// The readers of REPORT bodies, each from its captured element.
orvo::Result<CompFilter> DecodeCompFilter(const RawXMLValue& el);
// Reads calendar-data as a request, where it describes the parts wanted; CalendarDataResp is the
// same tag holding text.
orvo::Result<CalendarCompRequest> DecodeCalendarDataReq(const RawXMLValue& el);

}  // namespace orvo::engines::web::dav::webdav::caldav
