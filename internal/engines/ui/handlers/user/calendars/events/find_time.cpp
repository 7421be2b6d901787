/*
 * Answers a planner request by collecting, per day in the viewer's zone, one list of free windows
 * from each participant whose hours are known, then narrowing the lists together. FindTime gathers
 * them in a DayMap and counts the contributors; foundIntersection keeps a day when its number of
 * lists equals that count, so a missing list rules the day out. The result becomes a single list
 * per day, to which each resource entry adds one joined from its candidates, and a second
 * intersection gives the reply. Windows are compared by their raw times; the texts are derived
 * from those.
 */
#include "internal/engines/ui/handlers/user/calendars/events/find_time.h"

#include <fmt/format.h>

#include <date/date.h>

#include <algorithm>
#include <cstdio>
#include <deque>

#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/handlers/user/calendars/events/participants.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"

namespace orvo::engines::ui::handlers::user::calendars::events {

namespace trace = common::trace;
namespace ms = plugins::mailstorage;
namespace caldav = web::dav::caldav;
using namespace std::chrono_literals;

namespace {

constexpr auto kDay = std::chrono::hours(24);

// Sets the raw bounds and the ids. Free, Start and End keep their defaults, so whoever puts the
// window in a reply has to fill them in.
Window Make(Time start, Time end, std::optional<std::vector<std::int64_t>> ids) {
  Window w;
  w.RawStart = start;
  w.RawEnd = end;
  w.ResourcesIds = std::move(ids);
  return w;
}

// Absent ids count as none, so a window built by getIntersect holds a list even when neither side
// had ids.
std::vector<std::int64_t> Ids(const Window& w) {
  return w.ResourcesIds.value_or(std::vector<std::int64_t>{});
}

// A slot time "YYYY-MM-DD HH:MM" in the zone.
orvo::Result<Time> SlotTime(const std::string& text, caldav::Offset zone) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, used = 0;
  // The length test comes first because the index tests read up to text[10]. %n stores how many
  // characters were read, and comparing that with the size refuses trailing text. A one-digit hour
  // passes: "2027-01-04 9:00" has 15 characters.
  const bool read =
      text.size() >= 15 && text[4] == '-' && text[7] == '-' && text[10] == ' ' &&
      std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d%n", &y, &mo, &d, &h, &mi, &used) == 5 &&
      static_cast<std::size_t>(used) == text.size();
  const date::year_month_day ymd{date::year(y), date::month(unsigned(mo)), date::day(unsigned(d))};
  if (!read || !ymd.ok() || h > 23 || mi > 59 || h < 0 || mi < 0)
    return Fail(trace::Trace(orvo::NewError(
        fmt::format("parsing time \"{}\" as \"2006-01-02 15:04\": cannot parse", text))));
  // The text is local time, so the zone is subtracted to reach UTC: 10:30 at +05 becomes 05:30.
  return Time(date::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) - zone;
}

// Text without the separator comes back as one part, which lets callers check the format by the
// number of parts. The separator must not be empty, or the search would not advance.
std::vector<std::string> Split(const std::string& s, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const auto at = s.find(sep, from);
    if (at == std::string::npos) break;
    out.push_back(s.substr(from, at - from));
    from = at + sep.size();
  }
  out.push_back(s.substr(from));
  return out;
}

// Adds one list per day the contributor has. A day it lacks gets nothing, and the count in
// foundIntersection later drops that day.
void Append(DayMap& days, const std::map<std::string, Windows>& lists) {
  for (const auto& [day, list] : lists) days[day].push_back(list);
}

}  // namespace

// Walks both lists with one index each and moves past whichever window ends first. With a =
// 09:00-12:00, 13:00-14:00 and b = 10:00-13:30 it gives 10:00-12:00, steps a, then gives
// 13:00-13:30.
Windows getIntersect(const Windows& a, const Windows& b) {
  Windows out;
  std::size_t i = 0, j = 0;
  std::optional<Time> open;
  while (i < a.size() && j < b.size()) {
    if (!open) open = std::max(a[i].RawStart, b[j].RawStart);
    // The comparison is strict, so windows that merely touch yield one of zero length;
    // foundIntersection drops it for a positive duration.
    if (a[i].RawEnd < *open) {
      ++i;
      open.reset();
    } else if (b[j].RawEnd < *open) {
      ++j;
      open.reset();
    } else {
      auto ids = Ids(a[i]);
      auto more = Ids(b[j]);
      ids.insert(ids.end(), more.begin(), more.end());
      const bool aEnds = a[i].RawEnd <= b[j].RawEnd;
      out.push_back(Make(*open, aEnds ? a[i].RawEnd : b[j].RawEnd, std::move(ids)));
      if (aEnds)
        ++i;
      else
        ++j;
      open.reset();
    }
  }
  return out;
}

Windows getJoin(const Windows& a, const Windows& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // Working copies, since windows are popped off as they are used up.
  std::deque<Window> la(a.begin(), a.end()), lb(b.begin(), b.end());
  std::deque<Window>* cur = b.front().RawStart < a.front().RawStart ? &lb : &la;
  std::deque<Window>* other = cur == &la ? &lb : &la;
  Windows out;
  // While set, this is where the next output window starts. It outlives a step when an overlap
  // hands over to the other list, whose window then continues from there.
  std::optional<Time> open;
  for (;;) {
    if (cur->empty()) {
      if (other->empty()) break;
      std::swap(cur, other);
    }
    if (!open) {
      open = cur->front().RawStart;
      if (!other->empty() && other->front().RawStart < *open) {
        open = other->front().RawStart;
        std::swap(cur, other);
      }
    }
    Time end = cur->front().RawEnd;
    if (other->empty()) {
      // After a handover the window may have nothing left: 08:00-13:00 joined with 12:00-13:00
      // leaves 13:00-13:00, which is skipped.
      if (*open != end) out.push_back(Make(*open, end, cur->front().ResourcesIds));
      cur->pop_front();
      open.reset();
    } else if (other->front().RawStart >= end) {
      out.push_back(Make(*open, end, cur->front().ResourcesIds));
      cur->pop_front();
      if (cur->empty()) {
        for (const auto& w : *other) out.push_back(Make(w.RawStart, w.RawEnd, w.ResourcesIds));
        break;
      }
      open.reset();
    } else if (other->front().RawEnd < end) {
      other->pop_front();
    } else {
      const auto& o = other->front();
      // Compares what is left of the current window with the whole of the other. For 09:00-12:00
      // and 11:00-15:00, 3 h < 4 h, so the first is cut to 09:00-11:00. On equal lengths the
      // current window keeps the overlap.
      if (end - *open < o.RawEnd - o.RawStart) end = o.RawStart;
      out.push_back(Make(*open, end, cur->front().ResourcesIds));
      cur->pop_front();
      open = end;
      std::swap(cur, other);
    }
  }
  return out;
}

std::map<std::string, Windows> foundIntersection(const DayMap& days, std::size_t n,
                                                 caldav::Offset viewer,
                                                 std::chrono::seconds duration) {
  std::map<std::string, Windows> out;
  if (n == 0) return out;
  for (const auto& [day, lists] : days) {
    // More than n lists would fail this too, so a contributor must add at most one list to a day.
    if (lists.size() != n) continue;
    // Starting from the first list and going in order makes the resource ids follow the order in
    // which the lists were added.
    Windows acc = lists.front();
    for (std::size_t i = 1; i < lists.size(); ++i) acc = getIntersect(acc, lists[i]);
    Windows kept;
    for (auto& w : acc) {
      if (w.RawEnd - w.RawStart < duration) continue;
      // Windows from getIntersect carry no texts or flag yet, so they are set here for the viewer.
      w.Free = true;
      w.Start = caldav::HourMinute(w.RawStart, viewer);
      w.End = caldav::HourMinute(w.RawEnd, viewer);
      kept.push_back(std::move(w));
    }
    if (!kept.empty()) out[day] = std::move(kept);
  }
  return out;
}

orvo::Result<std::optional<std::map<std::string, Windows>>> getExternalFreeTime(
    const common::Context& ctx, const std::string& domain, std::optional<std::int64_t> eventId,
    const std::string& address, std::int64_t viewerMins) {
  using Out = std::optional<std::map<std::string, Windows>>;
  if (!eventId) return Out();
  auto p = ms::GetPlugin<ms::Events>(domain);
  if (!p) return Fail(trace::Trace(p.error()));
  auto row = (*p)->GetEventsExternalApprovalDataByEmail(ctx, domain, *eventId, address);
  if (!row) return Fail(trace::Trace(row.error()));
  // An empty zone marks a row that has not been answered. An answer without slots gives an empty
  // map instead, which the caller still counts as a contributor, so no day can match.
  if (!*row || (*row)->Timezone.empty()) return Out();
  const caldav::Offset zone = caldav::HoursOffset((*row)->Timezone);
  const caldav::Offset viewer = std::chrono::minutes(viewerMins);
  std::map<std::string, std::vector<std::pair<Time, Time>>> slots;
  for (const auto& entry : (*row)->FtData) {
    auto parts = Split(entry, "|");
    // An entry looks like "2027-01-04|09:00 - 12:00". One malformed entry fails the whole answer.
    if (parts.size() != 2) return Fail(trace::Trace(orvo::NewError("wrong interval format")));
    auto times = Split(parts[1], " - ");
    if (times.size() != 2) return Fail(trace::Trace(orvo::NewError("wrong interval format")));
    auto from = SlotTime(parts[0] + " " + times[0], zone);
    if (!from) return Fail(from.error());
    auto to = SlotTime(parts[0] + " " + times[1], zone);
    if (!to) return Fail(to.error());
    // The key is the viewer's day of the slot's start, so a slot that runs past midnight stays
    // under the day it began.
    slots[caldav::DateText(*from, viewer)].emplace_back(*from, *to);
  }
  std::map<std::string, Windows> out;
  for (auto& [day, list] : slots) {
    // The merge below compares neighbours, so the slots have to be in order of start first.
    std::sort(list.begin(), list.end());
    Windows& windows = out[day];
    auto close = [&](Time s, Time e) {
      Window w = Make(s, e, std::nullopt);
      w.Free = true;
      w.Start = caldav::HourMinute(s, viewer);
      w.End = caldav::HourMinute(e, viewer);
      windows.push_back(std::move(w));
    };
    Time runStart = list.front().first, runEnd = list.front().second;
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (list[i].first == runEnd) {
        runEnd = list[i].second;
        continue;
      }
      close(runStart, runEnd);
      runStart = list[i].first;
      runEnd = list[i].second;
    }
    // The loop closes a run when the next one begins, so the last run is closed here.
    close(runStart, runEnd);
  }
  return Out(std::move(out));
}

orvo::Error FindTime(Ctx& c) {
  const auto& ctx = c.Context();
  findTimeRequest req;
  if (auto err = router::Bind(c, req)) return tools::ServeError(c, err);
  auto participants = clearParticipants(req.Participants);
  if (!participants) return tools::ServeError(c, participants.error());

  // The request gives the offset with the opposite sign: -180 means +03, so viewerMins is 180.
  const std::int64_t viewerMins = -req.TzOffsetMins;
  const caldav::Offset viewer = std::chrono::minutes(viewerMins);
  const Time searchStart = caldav::bod(req.Start, viewer);
  Time searchEnd;
  if (req.Depth == "day")
    searchEnd = searchStart + std::chrono::seconds(86400);
  else if (req.Depth == "week")
    searchEnd = searchStart + std::chrono::seconds(604800);
  else if (req.Depth == "month")
    searchEnd = searchStart + std::chrono::seconds(18144000);
  else
    return tools::ServeStatus(c, 422, "Unknown depth");

  const std::string user = c.GetAs<std::string>("user").value_or("");
  const std::string domain = c.GetAs<std::string>("domain").value_or("");
  if (req.IncludeCreator) participants->push_back(user);
  auto plugin = ms::GetPlugin<ms::Events>(domain);
  if (!plugin) return tools::ServeError(c, plugin.error());

  // Calendar objects of the event being planned again, left out of the calculations so that its
  // own copies do not make people or resources busy.
  std::vector<std::int64_t> exclude;
  if (req.EventId) {
    auto ev = (*plugin)->GetEvent(ctx, domain, *req.EventId);
    if (!ev) return tools::ServeError(c, ev.error());
    // An event that does not exist and one created by somebody else get the same reply.
    if (!*ev || (*ev)->Creator != user) return tools::ServeStatus(c, 422, "Event not found");
    auto cals = ms::GetPlugin<ms::Calendars>(domain);
    if (!cals) return tools::ServeError(c, cals.error());
    auto ids = (*cals)->GetCalsObjectsIds(ctx, domain, (*ev)->CalObjectUid);
    if (!ids) return tools::ServeError(c, ids.error());
    exclude = std::move(*ids);
  }

  // The creator may already be in the list. Repeats are dropped in place of sorting, so
  // external_users keeps the request's order.
  std::vector<std::string> unique;
  for (auto& p : *participants)
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);

  findTimeReply reply;
  DayMap days;
  // Has to grow with each participant whose hours are known, even one with no free day. An outside
  // participant without an answer is not counted and so blocks nothing.
  std::size_t contributors = 0;
  for (const auto& p : unique) {
    const auto parts = common::util::tools::SplitEmail(p);
    if (ms::DomainIsLocal(parts.Domain)) {
      auto fp = ms::GetPlugin<ms::FreeTime>(parts.Domain);
      if (!fp) return tools::ServeError(c, fp.error());
      auto settings = (*fp)->GetShareFreeTimeData(ctx, parts.Domain, parts.Email);
      if (!settings) return tools::ServeError(c, settings.error());
      if (*settings) {
        auto ft = caldav::CalculateFreeTime(ctx, parts.Domain, **settings, viewerMins, searchStart,
                                            searchEnd, exclude);
        if (!ft) return tools::ServeError(c, ft.error());
        Append(days, ft->DayToData);
      } else {
        // Without settings the participant is free all of every day.
        for (Time d = searchStart; d < searchEnd; d += kDay) {
          Window w = Make(d, d + 23h + 59min, std::nullopt);
          w.Free = true;
          w.Start = "00:00";
          w.End = "23:59";
          days[caldav::DateText(d, viewer)].push_back({std::move(w)});
        }
      }
      ++contributors;
      reply.only_external_users = false;
      continue;
    }
    reply.external_users.push_back(parts.Email);
    auto ext = getExternalFreeTime(ctx, domain, req.EventId, parts.Email, viewerMins);
    if (!ext) return tools::ServeError(c, ext.error());
    if (!*ext) {
      reply.external_users_without_free_time.push_back(parts.Email);
      continue;
    }
    Append(days, **ext);
    ++contributors;
  }

  const std::chrono::seconds duration = std::chrono::minutes(req.DurationMins);
  DayMap withResources;
  // With no contributors this yields no days, and the final reply has none either. Filtering by
  // duration already here loses nothing, since further intersection can only shorten a window.
  for (auto& [day, list] : foundIntersection(days, contributors, viewer, duration))
    withResources[day].push_back(std::move(list));

  for (const auto& entry : req.Resources) {
    std::vector<std::int64_t> ids;
    if (entry.Id) {
      ids.push_back(*entry.Id);
    } else {
      auto list =
          (*plugin)->GetResourcesResources(ctx, domain, entry.CategoryId, entry.OfficeId, {}, {});
      if (!list) return tools::ServeError(c, list.error());
      for (const auto& r : list->Items) ids.push_back(r.Id);
    }
    types::ShareFreeTimeData hours;
    // Without an office the hours are taken in the viewer's zone: -180 / -60 gives "3". An office
    // replaces zone, times and days together.
    hours.Timezone = std::to_string(req.TzOffsetMins / -60);
    hours.WorkTime = {"10:00", "19:00"};
    hours.WorkDays = {"1", "2", "3", "4", "5"};
    if (entry.OfficeId) {
      auto office = (*plugin)->GetResourcesOffice(ctx, domain, *entry.OfficeId);
      if (!office) return tools::ServeError(c, office.error());
      hours.Timezone = office->Timezone;
      hours.WorkTime = office->WorkTime;
      hours.WorkDays = office->WorkDays;
    }
    DayMap entryDays;
    for (auto id : ids) {
      hours.Email = fmt::format("resource_{}", id);
      auto ft = caldav::CalculateFreeTime(ctx, domain, hours, viewerMins, searchStart, searchEnd,
                                          exclude);
      if (!ft) return tools::ServeError(c, ft.error());
      for (auto& [day, list] : ft->DayToData) {
        // The id travels with the window through getJoin and getIntersect, so the reply can tell
        // which resource serves it.
        for (auto& w : list) w.ResourcesIds = std::vector<std::int64_t>{id};
        entryDays[day].push_back(std::move(list));
      }
      // A resource matched by several entries is listed once, under the category and office of the
      // first.
      if (std::none_of(reply.resources.begin(), reply.resources.end(),
                       [id](const types::EventResourceData& r) { return r.Id == id; }))
        reply.resources.push_back({entry.CategoryId, entry.OfficeId, id});
    }
    // The candidates of an entry are alternatives, so they are joined into one list per day. An
    // entry without candidates adds no list, which empties the reply.
    for (auto& [day, lists] : entryDays) {
      Windows joined = lists.front();
      for (std::size_t i = 1; i < lists.size(); ++i) joined = getJoin(joined, lists[i]);
      withResources[day].push_back(std::move(joined));
    }
  }

  // One list per resource entry, plus the participants' own.
  reply.intersection = foundIntersection(withResources, req.Resources.size() + 1, viewer, duration);
  for (auto& [day, list] : reply.intersection)
    for (auto& w : list) {
      // Turns the end of the window into the latest start: 10:00-12:00 with 30 minutes becomes
      // 10:00-11:30. It cannot fall before the start, because shorter windows are already gone.
      w.RawEnd -= duration;
      w.End = caldav::HourMinute(w.RawEnd, viewer);
    }
  return tools::ServeData(c, reply);
}

}  // namespace orvo::engines::ui::handlers::user::calendars::events
