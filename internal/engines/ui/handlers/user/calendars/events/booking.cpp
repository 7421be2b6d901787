/*
 * Carries a planned event outward in two stages, with the event itself as the shared state. First
 * each booked resource's script runs behind a block of assignments made from the event, leaving
 * its trimmed output in a list and its new context in the event. The outputs then go into the
 * description of one iCalendar object, which replaces the event's earlier objects in the resource
 * calendars and is mailed out once all of them are written. An event without a start is treated as
 * starting at the Unix epoch at every step.
 */
#include "internal/engines/ui/handlers/user/calendars/events/booking.h"

#include <fmt/format.h>

#include <date/date.h>

#include <algorithm>
#include <limits>
#include <map>

#include "internal/common/journal/journal.h"
#include "internal/common/littlelang/littlelang.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/html/html.h"
#include "internal/common/util/text.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/engines/web/dav/caldav/backend.h"
#include "internal/engines/web/dav/caldav/calendar_mail.h"

namespace orvo::engines::ui::handlers::user::calendars::events {

namespace trace = common::trace;
namespace ical = common::ical;
namespace ll = common::littlelang;
namespace ip = common::littlelang::interpreter;
namespace caldav = web::dav::caldav;
namespace json = boost::json;
namespace journal = common::journal;

namespace {

using Time = std::chrono::system_clock::time_point;

// A stored context too deeply nested for the stored documents' reader is
// cut there; a list or map that holds itself is written once.
constexpr int kMaxContextDepth = 1000;

// The offset is added to the UTC time and the sum printed as if it were UTC: 22:30 UTC with an
// offset of three hours gives the next day's date.
std::string DateText(Time t, ZoneOffset zone) {
  return date::format("%Y-%m-%d", std::chrono::floor<std::chrono::seconds>(t + zone));
}
std::string TimeText(Time t, ZoneOffset zone) {
  // Without the cut to whole seconds, %S would print the clock's fraction as well.
  return date::format("%H:%M:%S", std::chrono::floor<std::chrono::seconds>(t + zone));
}
std::int64_t Unix(Time t) {
  // Flooring also rounds times before 1970 downwards, so half a second before the epoch is -1, not
  // 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
std::string UTCStamp(Time t) {
  return date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(t));
}

// Callers use the same epoch fallback for the start, so both ends stay consistent: no start and 90
// minutes gives 01:30 UTC on the epoch day.
Time Finish(const types::Event& ev) {
  return ev.Start.value_or(Time{}) + std::chrono::minutes(ev.DurationMins);
}

// The script's view of subject and message: one line, double quotes made
// single ones.
std::string OneLine(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '"', '\'');
  return out;
}

// Takes a stored context value back into the form RunScript accepts, descending into lists and
// maps; ToJSON goes the other way after the run.
ll::HostValue ToHost(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return {v.get_bool()};
    case json::kind::int64:
      return {v.get_int64()};
    case json::kind::uint64:
      // Script integers are signed 64-bit, so a larger unsigned value is held at
      // 9223372036854775807 instead of wrapping to a negative one.
      return {v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())
                  ? std::numeric_limits<int64_t>::max()
                  : static_cast<int64_t>(v.get_uint64())};
    case json::kind::double_:
      return {v.get_double()};
    case json::kind::string:
      return {std::string(v.get_string())};
    case json::kind::array: {
      ll::HostList l;
      for (const auto& x : v.get_array()) l.push_back(ToHost(x));
      return {std::move(l)};
    }
    case json::kind::object: {
      ll::HostMap m;
      for (const auto& kv : v.get_object()) m[std::string(kv.key())] = ToHost(kv.value());
      return {std::move(m)};
    }
    case json::kind::null:
      break;
  }
  return {ip::Nil{}};
}

// path holds the lists and maps open between the root and v, and depth their number; a first call
// passes an empty path and 0. A container already on the path becomes null, so a list L holding 1
// and itself is stored as [1, null]. A container reached twice side by side is written in full
// both times, because it has left the path in between.
json::value ToJSON(const ip::Value& v, std::vector<const void*>& path, int depth) {
  // Depth 1000 is still written and 1001 becomes null, which also bounds the recursion and the
  // linear search through path.
  if (depth > kMaxContextDepth) return nullptr;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* s = std::get_if<std::string>(&v)) return json::string(*s);
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  auto enter = [&](const void* p) {
    if (std::find(path.begin(), path.end(), p) != path.end()) return false;
    path.push_back(p);
    return true;
  };
  if (const auto* l = std::get_if<ip::ListPtr>(&v)) {
    // enter pushes only when it succeeds, and each success is matched by the pop_back below; an
    // early return between the two would make later siblings look like cycles.
    if (!*l || !enter(l->get())) return nullptr;
    json::array out;
    for (const auto& x : (*l)->Items) out.push_back(ToJSON(x, path, depth + 1));
    path.pop_back();
    return out;
  }
  if (const auto* m = std::get_if<ip::MapPtr>(&v)) {
    if (!*m || !enter(m->get())) return nullptr;
    json::object out;
    for (const auto& [k, x] : (*m)->Items) out[k] = ToJSON(x, path, depth + 1);
    path.pop_back();
    return out;
  }
  // nil, and functions and host values, which have no stored form.
  return nullptr;
}

// The names of the context's entries, as the debug line shows them instead
// of the values, which may hold an outside system's keys.
std::string KeysText(const std::map<std::string, json::value>& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return fmt::format("[{}]", fmt::join(keys, " "));
}

// A TEXT value the iCalendar writer can carry: the writer refuses line
// breaks and other control characters.
std::string TextValue(std::string_view s) {
  std::string out;
  // A CR LF pair yields a single escaped break because the carriage return is dropped. Other
  // control characters become a blank, except DEL, which is dropped too.
  for (char c : s) {
    // A line break becomes a backslash and an n, the iCalendar escape. The cast below matters
    // where char is signed: UTF-8 bytes from 0x80 up would be negative and be taken for control
    // characters.
    if (c == '\n')
      out += "\\n";
    else if (c == '\t' || static_cast<unsigned char>(c) >= 0x20)
      out += c;
    else if (c != '\r' && c != 0x7f)
      out += ' ';
  }
  return out;
}

// Puts the message, without its tags, before the script outputs, with a blank line between the
// parts. Empty outputs are dropped first, and the separator is added only when both sides have
// text, so neither leaves stray blank lines.
std::string Description(const types::Event& ev, const std::vector<std::string>& outputs) {
  std::vector<std::string> kept;
  for (const auto& o : outputs)
    if (!o.empty()) kept.push_back(o);
  const std::string out(common::util::TrimSpace(fmt::format("{}", fmt::join(kept, "\n\n"))));
  const std::string msg(common::util::TrimSpace(common::util::html::StripTags(ev.Message)));
  std::string text = msg;
  if (!msg.empty() && !out.empty()) text += "\n\n";
  text += out;
  return TextValue(text);
}

ical::Prop Attendee(const std::string& address, bool rsvp, std::string_view partstat) {
  ical::Prop p{
      "ATTENDEE", {{"CUTYPE", {"INDIVIDUAL"}}, {"ROLE", {"REQ-PARTICIPANT"}}}, "mailto:" + address};
  // Leaving RSVP out means the same as FALSE in iCalendar: no reply is asked for.
  if (rsvp) p.Params.push_back({"RSVP", {"TRUE"}});
  p.Params.push_back({"PARTSTAT", {std::string(partstat)}});
  return p;
}

}  // namespace

std::string ScriptLiteral(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    // Each turn consumes one character from the front, by its decoded width, so a multi-byte
    // character is never split.
    const auto rune = common::util::DecodeRune(text);
    if (rune.r == common::util::kRuneError) {
      // The tokenizer refuses the replacement character itself, and has no
      // escape for it.
      out += '?';
      text.remove_prefix(static_cast<std::size_t>(rune.width));
      continue;
    }
    const char c = text.front();
    // Multi-byte characters need no escape and are copied whole; the switch below sees single
    // bytes only.
    if (rune.width > 1) {
      out += text.substr(0, static_cast<std::size_t>(rune.width));
      text.remove_prefix(static_cast<std::size_t>(rune.width));
      continue;
    }
    text.remove_prefix(1);
    // For example, the four characters a, quote, b, backslash come out as "a\"b\\" with the
    // enclosing quotes.
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The tokenizer takes every other character as it stands.
        out += c;
    }
  }
  out += '"';
  return out;
}

scriptTexts addEventMetaToScript(const types::Event& ev, ZoneOffset zone, std::string_view script,
                                 std::string_view action) {
  // Every text taken from the event passes through ScriptLiteral, so a quote in an address or
  // subject stays text instead of ending the literal and becoming script code.
  std::vector<std::string> participants;
  for (const auto& p : ev.MandatoryParticipants) participants.push_back(ScriptLiteral(p));
  for (const auto& p : ev.OptionalParticipants) participants.push_back(ScriptLiteral(p));
  if (ev.IncludeCreator) participants.push_back(ScriptLiteral(ev.Creator));
  const Time start = ev.Start.value_or(Time{});
  const Time finish = Finish(ev);
  const std::vector<std::string> lines = {
      fmt::format("EVENT_START_UNIX = {}", Unix(start)),
      fmt::format("EVENT_START_DATE = {}", ScriptLiteral(DateText(start, zone))),
      fmt::format("EVENT_START_TIME = {}", ScriptLiteral(TimeText(start, zone))),
      fmt::format("EVENT_FINISH_UNIX = {}", Unix(finish)),
      fmt::format("EVENT_FINISH_DATE = {}", ScriptLiteral(DateText(finish, zone))),
      fmt::format("EVENT_FINISH_TIME = {}", ScriptLiteral(TimeText(finish, zone))),
      fmt::format("EVENT_SUBJECT = {}", ScriptLiteral(OneLine(ev.Subject))),
      fmt::format("EVENT_MESSAGE = {}", ScriptLiteral(OneLine(ev.Message))),
      fmt::format("EVENT_PARTICIPANTS = [{}]", fmt::join(participants, ",")),
      fmt::format("EVENT_CREATOR = {}", ScriptLiteral(ev.Creator)),
      fmt::format("EVENT_ACTION = {}", ScriptLiteral(action)),
      "",
      std::string(script),
  };
  scriptTexts t;
  t.toExecute = fmt::format("{}", fmt::join(lines, "\n"));
  t.ctxName = "EVENT_CONTEXT";
  // The executed text lacks this declaration because RunScript is handed the context separately,
  // under ctxName; the doubled braces print as one empty map.
  t.toDisplay = fmt::format("{} = {{}}\n{}", t.ctxName, t.toExecute);
  return t;
}

// There are two kinds of failure: a resource that cannot be read fails the Result, while a failing
// script gives a successful Result with scriptError set, so callers must check both. New contexts
// are only placed in ev, not saved to storage here.
orvo::Result<scriptsRun> runEventScripts(const common::Context& ctx, ms::Events& plugin,
                                         const std::string& domain, types::Event& ev,
                                         ZoneOffset zone, std::string_view action) {
  scriptsRun run;
  for (const auto& entry : ev.Resources) {
    if (!entry || !entry->Id) continue;
    const std::int64_t id = *entry->Id;
    auto list = plugin.GetResourcesResources(ctx, domain, std::nullopt, std::nullopt, {id}, {});
    if (!list) return Fail(trace::Trace(list.error()));
    if (list->Items.empty()) continue;
    const types::Resource& r = list->Items.front();
    if (!r.Script || r.Script->empty()) continue;

    const scriptTexts texts = addEventMetaToScript(ev, zone, *r.Script, action);
    // A resource with no stored context starts with an empty map.
    ll::HostMap stored;
    if (auto it = ev.ResourcesScriptsContexts.find(id); it != ev.ResourcesScriptsContexts.end())
      for (const auto& [k, v] : it->second) stored[k] = ToHost(v);
    ll::RunResult res = ll::RunScript(ctx, domain, texts.toExecute, &stored, texts.ctxName);
    // This comes before the error check, so a context returned by a failing script is kept too, as
    // are those of the scripts that ran before it.
    if (res.Context) {
      std::map<std::string, json::value> kept;
      for (const auto& [k, v] : *res.Context) {
        // Each entry is a root of its own, with a fresh path and depth counted from 0.
        std::vector<const void*> path;
        kept[k] = ToJSON(v, path, 0);
      }
      ev.ResourcesScriptsContexts[id] = std::move(kept);
    }
    // When the run returned no context, this finds the earlier stored one, if there is one.
    const auto shown = ev.ResourcesScriptsContexts.find(id);
    journal::Debug(fmt::format(
        "Run event script result: resource id: {}, error: \"{}\", output: \"{}\", context: \"{}\"",
        id, res.Err ? res.Err.Text() : "", res.Output,
        shown == ev.ResourcesScriptsContexts.end() ? "[]" : KeysText(shown->second)));
    if (res.Err) {
      // Clearing the earlier outputs means a result with scriptError never carries partial output.
      run.outputs.clear();
      run.scriptError = scriptErrorMeta{r.Name, res.Err.Text(), texts.toDisplay, res.Output};
      return run;
    }
    // Skipped resources add nothing, so positions here do not match ev.Resources; an empty output
    // is still added and is dropped later by Description.
    run.outputs.emplace_back(common::util::TrimSpace(res.Output));
  }
  return run;
}

std::vector<std::string> getResourcesNames(const common::Context& ctx, ms::Events& plugin,
                                           const std::string& domain, const types::Event& ev) {
  // One query fetches all the resources, and the loop below restores the event's order. An id
  // listed twice gives its name twice, and one not found gives none.
  std::vector<std::int64_t> ids;
  for (const auto& entry : ev.Resources)
    if (entry && entry->Id) ids.push_back(*entry->Id);
  if (ids.empty()) return {};
  auto list = plugin.GetResourcesResources(ctx, domain, std::nullopt, std::nullopt, ids, {});
  // A failed read does not stop the booking: the object is then built without a RESOURCES
  // property.
  if (!list) return {};
  std::vector<std::string> names;
  for (auto id : ids) {
    auto it = std::find_if(list->Items.begin(), list->Items.end(),
                           [id](const types::Resource& r) { return r.Id == id; });
    if (it == list->Items.end()) continue;
    std::string name = it->Name;
    // createCalObject joins the names with commas, so a comma inside one would make it look like
    // two resources.
    std::replace(name.begin(), name.end(), ',', ' ');
    names.push_back(std::move(name));
  }
  return names;
}

ical::Component createCalObject(const types::Event& ev, bool cancelled,
                                const std::vector<std::string>& resourceNames,
                                const std::vector<std::string>& outputs) {
  // Read once, so CREATED, DTSTAMP and LAST-MODIFIED are equal.
  const Time now = std::chrono::system_clock::now();
  const Time start = ev.Start.value_or(Time{});
  ical::Component vevent{std::string(ical::CompEvent), {}, {}};
  if (cancelled) {
    vevent.Add({"METHOD", {}, "CANCEL"});
    vevent.Add({"STATUS", {}, "CANCELLED"});
  }
  // The UID comes from the event, so a changed or cancelled object can be matched by calendar
  // programs to the one sent before.
  vevent.Add({"UID", {}, ev.CalObjectUid});
  // Times in UTC, marked by the final Z, need no VTIMEZONE component.
  vevent.Add({"DTSTART", {}, UTCStamp(start)});
  vevent.Add({"DTEND", {}, UTCStamp(Finish(ev))});
  vevent.Add({"TRANSP", {}, "OPAQUE"});
  vevent.Add({"CREATED", {}, UTCStamp(now)});
  vevent.Add({"DTSTAMP", {}, UTCStamp(now)});
  vevent.Add({"LAST-MODIFIED", {}, UTCStamp(now)});
  vevent.Add({"SUMMARY", {}, TextValue(ev.Subject)});
  vevent.Add({"DESCRIPTION", {}, Description(ev, outputs)});
  vevent.Add({"ORGANIZER",
              {{"CUTYPE", {"INDIVIDUAL"}}, {"PARTSTAT", {"ACCEPTED"}}},
              "mailto:" + ev.Creator});
  // The creator counts as having accepted already. Mandatory participants are asked for a reply,
  // optional ones are listed without that request.
  if (ev.IncludeCreator) vevent.Add(Attendee(ev.Creator, true, "ACCEPTED"));
  for (const auto& p : ev.MandatoryParticipants) vevent.Add(Attendee(p, true, "NEEDS-ACTION"));
  for (const auto& p : ev.OptionalParticipants) vevent.Add(Attendee(p, false, "NEEDS-ACTION"));
  if (!resourceNames.empty())
    vevent.Add({"RESOURCES", {}, TextValue(fmt::format("{}", fmt::join(resourceNames, ",")))});

  ical::Component cal{std::string(ical::CompCalendar), {}, {}};
  cal.Add({"PRODID", {}, "-//Mozilla.org/NONSGML Mozilla Calendar V1.1//EN"});
  cal.Add({"VERSION", {}, "2.0"});
  cal.Children.push_back(std::move(vevent));
  return cal;
}

orvo::Error deleteResourceObjects(const common::Context& ctx, ms::Events& events,
                                  ms::Calendars& cals, const std::string& domain,
                                  std::int64_t eventId) {
  auto links = events.GetEventsResourcesCalsObjectsIds(ctx, domain, eventId);
  if (!links) return trace::Trace(links.error());
  // The two lists run in parallel: the object at i lies in the calendar at i.
  const auto& [objects, calIds] = *links;
  for (std::size_t i = 0; i < objects.size() && i < calIds.size(); ++i) {
    // The tag moves after the deletion, so a client that sees the new tag finds the object gone.
    if (auto err = cals.DeleteCalendarObjectById(ctx, domain, objects[i])) return trace::Trace(err);
    if (auto err = cals.UpdateCalendarCtag(ctx, domain, calIds[i])) return trace::Trace(err);
  }
  return {};
}

orvo::Error saveCalObjectAndNotifyAttendees(const common::Context& ctx, const std::string& domain,
                                            const types::Event& ev, bool isUpdate,
                                            const std::vector<std::string>& outputs) {
  auto e = ms::GetPlugin<ms::Events>(domain);
  if (!e) return trace::Trace(e.error());
  auto c = ms::GetPlugin<ms::Calendars>(domain);
  if (!c) return trace::Trace(c.error());
  auto& events = **e;
  auto& cals = **c;
  // Removing the old objects first keeps an update from leaving two copies in a resource's
  // calendar. They are found by ev.Id, so the event must already have its id.
  if (auto err = deleteResourceObjects(ctx, events, cals, domain, ev.Id)) return err;

  ical::Component cal =
      createCalObject(ev, false, getResourcesNames(ctx, events, domain, ev), outputs);
  auto [organizer, attendees] = caldav::GetOrganizerAndAttendees(cal, ev.Creator);
  // The attendees live in their own table, as for every stored object.
  ical::Component stored = cal;
  // Only the copy loses its attendees; cal keeps them for the mail at the end.
  caldav::DeleteAttendees(stored);
  // Encoded once, since every resource calendar receives the same data.
  const std::string data = caldav::EncodeStored(stored);

  for (const auto& entry : ev.Resources) {
    if (!entry || !entry->Id) continue;
    const std::int64_t id = *entry->Id;
    auto list = events.GetResourcesResources(ctx, domain, std::nullopt, std::nullopt, {id}, {});
    if (!list) return trace::Trace(list.error());
    // A resource that is not found, or that owns no calendar, is passed over without an error.
    if (list->Items.empty()) continue;
    // Resource 7 owns its calendars as "resource_7", the same form reachableResourceIds takes
    // apart.
    const std::string owner = fmt::format("resource_{}", id);
    auto owned = cals.GetUserCalendars(ctx, domain, owner, {});
    if (!owned) return trace::Trace(owned.error());
    if (owned->Items.empty()) continue;
    const std::int64_t calId = owned->Items.front().Id;

    types::CalendarObjectWithData rec;
    auto& o = rec.CalendarObject;
    o.Uid = ev.CalObjectUid;
    o.UpdatedAt = caldav::Now();
    // The same start and finish as in DTSTART and DTEND, so the row agrees with the encoded
    // object.
    o.Start = ev.Start.value_or(Time{});
    o.End = Finish(ev);
    o.Organizer = ev.Creator;
    o.CalId = calId;
    // Taken from the resource, so it can differ between calendars although the data is the same.
    o.Transparent = list->Items.front().TransparentCalObjects;
    rec.Data.assign(data.begin(), data.end());
    for (const auto& a : attendees)
      rec.Attendees.push_back(std::make_shared<types::CalendarAttendee>(a));
    // Written on the organizer's behalf: the attendee rows of an object are
    // written only by its organizer.
    if (auto err = cals.AddCalendarObjectData(ctx, domain, ev.Creator, rec))
      return trace::Trace(err);
    // Needs o.Id, so it must follow the add. This link is what deleteResourceObjects reads later;
    // without it, the object would stay behind on the next change.
    if (auto err = events.AddEventsResourcesCalsObjectsId(ctx, domain, ev.Id, id, o.Id, calId))
      return trace::Trace(err);
    if (auto err = cals.UpdateCalendarCtag(ctx, domain, calId)) return trace::Trace(err);
  }

  // Reached only when every resource has been handled, so an error above means no mail is sent.
  const std::string title = isUpdate ? fmt::format("Изменено событие \"{}\"", ev.Subject)
                                     : fmt::format("Создано новое событие \"{}\"", ev.Subject);
  return trace::Trace(caldav::SendCalObjectMessage(ctx, domain, title, std::nullopt, std::move(cal),
                                                   true, nullptr));
}

orvo::Result<std::set<std::int64_t>> reachableResourceIds(const common::Context& ctx,
                                                          ms::Calendars& plugin,
                                                          const std::string& domain,
                                                          const std::string& user,
                                                          const std::vector<std::string>& groups) {
  auto page = plugin.GetSharedCalendars(ctx, domain, user, groups, 0, {});
  if (!page) return Fail(trace::Trace(page.error()));
  // A set, because a calendar may be reached by more than one share.
  std::set<std::int64_t> ids;
  constexpr std::string_view kPrefix = "resource_";
  for (const auto& c : page->Items) {
    const std::string& name = c.Calendar.Name;
    if (name.size() <= 8 || !name.starts_with(kPrefix)) continue;
    // "resource_12" gives 12; a remainder that does not read as a number gives 0.
    ids.insert(tools::Atoi(std::string_view(name).substr(kPrefix.size())).value_or(0));
  }
  return ids;
}

}  // namespace orvo::engines::ui::handlers::user::calendars::events
