// A calendar store in memory behind the CalDAV layer, for tests: calendars
// owned by users and shared with others, objects stored as they were put,
// and a record of what the layer asked.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/engines/web/dav/webdav/caldav/caldav.h"

namespace orvo::testsupport::memcaldav {

namespace caldav = engines::web::dav::webdav::caldav;
using caldav::Time;
using common::Context;

// The request context of a caller that Basic authentication let in.
Context WithUser(const Context& parent, const std::string& user);

class MemCalDAV : public caldav::Backend {
 public:
  struct CalendarFields {
    std::string Owner;
    std::string Name;
    std::string Description;
    int64_t MaxResourceSize = 0;
    std::vector<std::string> SupportedComponentSet;
    std::string Color = "#007bff";
    Time UpdatedAt{};
  };

  // Gives every user who has no calendar of its own one named "Personal"
  // when it is first asked for, as a mailbox gets one when it is made.
  void MakeDefaultCalendars() {
    std::lock_guard lk(mu_);
    defaults_ = true;
  }
  // The id of the new calendar.
  int64_t AddCalendar(CalendarFields fields);
  // Gives user the permission ("all" or "read") on the calendar.
  void Share(int64_t id, const std::string& user, const std::string& permission);
  // Stores data as the object name (a UID and ".ics") of the calendar as
  // it is, without the checks of a PUT.
  void PutRaw(int64_t id, const std::string& name, common::ical::Component data, Time modTime);
  // The data of an object, or none.
  std::optional<common::ical::Component> Object(int64_t id, const std::string& name) const;

  // What the layer asked last.
  std::optional<caldav::CalendarQuery> LastQuery() const;
  std::vector<caldav::CalendarCompRequest> GetRequests() const;

  std::string CalendarHomeSetPath(const Context& ctx) override;
  orvo::Result<std::vector<caldav::Calendar>> Calendars(const Context& ctx) override;
  orvo::Result<std::string> CurrentUserPrincipal(const Context& ctx) override;
  orvo::Error DeleteCalendarObject(const Context& ctx, const std::string& path) override;
  orvo::Result<caldav::CalendarObject> GetCalendarObject(
      const Context& ctx, const std::string& path, const caldav::CalendarCompRequest& req) override;
  orvo::Result<std::vector<caldav::CalendarObject>> ListCalendarObjects(
      const Context& ctx, const caldav::CalendarCompRequest& req,
      const caldav::Calendar& cal) override;
  orvo::Result<caldav::OutboxReply> PostOutboxObject(const Context& ctx,
                                                     const common::ical::Component& cal) override;
  orvo::Result<std::string> PutCalendarObject(
      const Context& ctx, const std::string& path, const common::ical::Component& cal,
      const caldav::PutCalendarObjectOptions& opts) override;
  orvo::Result<std::vector<caldav::CalendarObject>> QueryCalendarObjects(
      const Context& ctx, const std::string& path, const caldav::CalendarQuery& query) override;
  std::string UserAddressSetPath(const Context& ctx) override;
  std::pair<std::string, std::string> UserOutboxInboxPath(const Context& ctx) override;

 private:
  struct Obj {
    common::ical::Component data;
    Time modTime{};
    int64_t version = 0;
  };
  struct Cal {
    CalendarFields fields;
    std::map<std::string, std::string> access;  // user: permission
    std::map<std::string, Obj> objects;         // object name: object
  };
  struct Target {
    int64_t id = 0;
    std::string object;  // empty for the calendar itself
  };

  // The calendar and object a path of the user names; 404 when it names
  // nothing the user reaches.
  orvo::Result<Target> Parse(const std::string& user, const std::string& path) const;
  std::string Permission(const Cal& c, const std::string& user) const;
  void EnsureOwn(const std::string& user);
  caldav::CalendarObject ObjectOf(const std::string& user, int64_t id, const std::string& name,
                                  const Obj& o, bool withData) const;

  mutable std::mutex mu_;
  std::map<int64_t, Cal> cals_;
  int64_t nextId_ = 1;
  int64_t nextVersion_ = 1;
  bool defaults_ = false;
  std::optional<caldav::CalendarQuery> lastQuery_;
  std::vector<caldav::CalendarCompRequest> getRequests_;
};

}  // namespace orvo::testsupport::memcaldav
