// CalDAV (RFC 4791) with scheduling requests to the outbox (RFC 6638) over
// the WebDAV core: the records a calendar store exchanges with the protocol,
// the store's interface, and the handler that answers REPORT, the
// scheduling POST and the well-known path itself and gives every other
// method to the core with the calendar resource tree behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/ical/ical.h"
#include "internal/common/trace/error.h"
#include "internal/engines/server.h"
#include "internal/engines/web/dav/webdav/webdav.h"
#include "internal/types/groupware.h"

namespace orvo::engines::web::dav::webdav::caldav {

using common::Context;
using Time = std::chrono::system_clock::time_point;

inline const std::string Namespace = "urn:ietf:params:xml:ns:caldav";
inline const std::string AppleICalNamespace = "http://apple.com/ns/ical/";
inline const std::string CalendarServerNamespace = "http://calendarserver.org/ns/";

// A calendar collection as the store gives it.
struct Calendar {
  std::string Path;  // ends in "/"
  std::string Name;
  std::string Description;
  int64_t MaxResourceSize = 0;  // 0 or less: none announced
  // Component names the collection takes; empty: VEVENT alone.
  std::vector<std::string> SupportedComponentSet;
  // The stored calendar with the caller's access to it.
  std::shared_ptr<types::SharedCalendar> Internal;
};

// One calendar resource.
struct CalendarObject {
  std::string Path;
  Time ModTime{};             // the zero time: unknown
  int64_t ContentLength = 0;  // 0 or less: unknown
  std::string ETag;           // unquoted; empty: none
  std::shared_ptr<common::ical::Component> Data;
};

// The parts of calendar data a client asked for.
struct CalendarCompRequest {
  std::string Name;
  bool AllProps = false;
  std::vector<std::string> Props;
  bool AllComps = false;
  std::vector<CalendarCompRequest> Comps;
  bool operator==(const CalendarCompRequest&) const = default;
};

struct TextMatch {
  std::string Text;
  bool NegateCondition = false;
  bool operator==(const TextMatch&) const = default;
};

struct ParamFilter {
  std::string Name;
  bool IsNotDefined = false;
  std::optional<caldav::TextMatch> TextMatch;
  bool operator==(const ParamFilter&) const = default;
};

// Start and End are UTC; both zero without a time range, one of them zero
// when its attribute was absent.
struct PropFilter {
  std::string Name;
  bool IsNotDefined = false;
  Time Start{};
  Time End{};
  std::optional<caldav::TextMatch> TextMatch;
  std::vector<caldav::ParamFilter> ParamFilter;
  bool operator==(const PropFilter&) const = default;
};

struct CompFilter {
  std::string Name;
  bool IsNotDefined = false;
  Time Start{};
  Time End{};
  std::vector<PropFilter> Props;
  std::vector<CompFilter> Comps;
  bool operator==(const CompFilter&) const = default;
};

struct CalendarQuery {
  // The calendar data the query's D:prop asks for; empty when it asks for
  // none.
  CalendarCompRequest CompRequest;
  caldav::CompFilter CompFilter;
};

// The raw If-None-Match and If-Match headers of a PUT; the store judges
// them.
struct PutCalendarObjectOptions {
  ConditionalMatch IfNoneMatch;
  ConditionalMatch IfMatch;
};

// What the scheduling outbox answers for one request.
struct OutboxReply {
  std::string Recipient;  // the address, without "mailto:"
  common::ical::Component Reply;
};

// The calendar store. Every call gets the request context, which carries
// the authenticated caller ("user", "domain"). An HTTPError chooses the
// status of the answer; the entity-tag conflict (types::EtagError) answers
// a PUT with 412; any other error answers 500.
class Backend {
 public:
  virtual ~Backend() = default;

  // The caller's calendar home set (ends in "/").
  virtual std::string CalendarHomeSetPath(const Context& ctx) = 0;
  // Every calendar the caller reaches.
  virtual orvo::Result<std::vector<Calendar>> Calendars(const Context& ctx) = 0;
  // The caller's principal (ends in "/").
  virtual orvo::Result<std::string> CurrentUserPrincipal(const Context& ctx) = 0;
  virtual orvo::Error DeleteCalendarObject(const Context& ctx, const std::string& path) = 0;
  // A missing object is an HTTPError 404.
  virtual orvo::Result<CalendarObject> GetCalendarObject(const Context& ctx,
                                                         const std::string& path,
                                                         const CalendarCompRequest& req) = 0;
  virtual orvo::Result<std::vector<CalendarObject>> ListCalendarObjects(
      const Context& ctx, const CalendarCompRequest& req, const Calendar& cal) = 0;
  virtual orvo::Result<OutboxReply> PostOutboxObject(const Context& ctx,
                                                     const common::ical::Component& cal) = 0;
  // The path of the stored object.
  virtual orvo::Result<std::string> PutCalendarObject(const Context& ctx, const std::string& path,
                                                      const common::ical::Component& cal,
                                                      const PutCalendarObjectOptions& opts) = 0;
  virtual orvo::Result<std::vector<CalendarObject>> QueryCalendarObjects(
      const Context& ctx, const std::string& path, const CalendarQuery& query) = 0;
  // The caller's calendar user address ("mailto:" and the address).
  virtual std::string UserAddressSetPath(const Context& ctx) = 0;
  // The schedule outbox path, then the schedule inbox path.
  virtual std::pair<std::string, std::string> UserOutboxInboxPath(const Context& ctx) = 0;
};

class Handler {
 public:
  // prefix: the path the handler is mounted at ("/caldav"); one trailing
  // "/" is dropped.
  Handler(std::shared_ptr<caldav::Backend> backend, std::string prefix);

  // Answers one request of any method; every failure is answered.
  void ServeHTTP(const Context& ctx, engines::Request& req, engines::Response& res) const;

 private:
  std::shared_ptr<caldav::Backend> backend_;
  std::string prefix_;
};

// The core backend that serves the calendar resource tree under prefix from
// the calendar store; one is made per request.
std::shared_ptr<webdav::Backend> NewTreeBackend(std::shared_ptr<caldav::Backend> backend,
                                                std::string prefix);

// The answer element of one calendar object for a PROPFIND-like request;
// REPORT answers use it as PROPFIND does.
orvo::Result<internal::Response> PropFindCalendarObject(const Context& ctx,
                                                        caldav::Backend& backend,
                                                        const PropFind& pf,
                                                        const CalendarObject& co);

}  // namespace orvo::engines::web::dav::webdav::caldav
