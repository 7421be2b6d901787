// Object facts, the stored JSON tree and the entity tags.
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <set>

#include "internal/common/trace/trace.h"
#include "internal/engines/web/dav/caldav/backend.h"

namespace orvo::engines::web::dav::caldav {

namespace ical = common::ical;
namespace json = boost::json;
namespace trace = common::trace;

namespace {

// The pointer leads into cal.Children and holds only until that list changes. Only direct children
// are searched and the first match wins, so when a calendar carries several events, the helpers
// below read and change just the first. Callers must handle null, which means there is no event.
ical::Component* FirstEvent(ical::Component& cal) {
  for (auto& c : cal.Children)
    if (c.Name == ical::CompEvent) return &c;
  return nullptr;
}
const ical::Component* FirstEvent(const ical::Component& cal) {
  for (const auto& c : cal.Children)
    if (c.Name == ical::CompEvent) return &c;
  return nullptr;
}

// Properties are grouped in one list per name, so dropping the list drops every property in it.
// The name must match exactly, case included.
void RemoveProps(ical::Component& c, std::string_view name) {
  std::erase_if(c.Props, [&](const ical::PropList& l) { return l.Name == name; });
}

// The address of a mailto value: "mailto:" (exactly so) goes when the value
// is longer than it.
std::string Address(const std::string& v) {
  // Exactly seven characters, "mailto:" with nothing after it, stays as it is rather than becoming
  // an empty address.
  std::string out = v.size() > 7 && v.starts_with("mailto:") ? v.substr(7) : v;
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

// Replaces all values of the first parameter with this name and keeps its place in the list; a
// name not found is appended at the end.
void SetParam(ical::Prop& p, const std::string& name, std::string value) {
  for (auto& par : p.Params)
    if (par.Name == name) {
      par.Values = {std::move(value)};
      return;
    }
  p.Params.push_back({name, {std::move(value)}});
}

// True for an empty text as well, so callers must check the length themselves.
bool Digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Leaves 0 when no number can be read. Callers run Digits on the same characters first and pass at
// most four of them, so neither a failed read nor an overflow arises.
int Num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The {:?} format quotes and escapes the value, so control characters in it stay visible in the
// message.
orvo::Error TimeError(std::string_view v) {
  return orvo::NewError(fmt::format("caldav: cannot read the time {:?}", std::string(v)));
}

json::value EncodeProp(const ical::Prop& p) {
  json::object params;
  for (const auto& par : p.Params) {
    json::array values;
    for (const auto& v : par.Values) values.emplace_back(v);
    // Indexing creates a null slot for a new name. If a parameter name comes twice, the slot
    // already holds an array and the values are added to it, so TYPE=a and TYPE=b are stored as
    // one TYPE with both values in order.
    auto& slot = params[par.Name];
    if (slot.is_array())
      for (auto& v : values) slot.as_array().push_back(v);
    else
      slot = std::move(values);
  }
  json::object o;
  o["Name"] = p.Name;
  o["Params"] = std::move(params);
  o["Value"] = p.Value;
  return o;
}

// Works down the tree by calling itself for each child. The keys Name, Props, Children, Params and
// Value are the stored format that DecodeComp reads back, so a key renamed here makes objects
// already stored unreadable or silently loses parts of them.
json::value EncodeComp(const ical::Component& c) {
  json::object props;
  for (const auto& list : c.Props) {
    json::array a;
    for (const auto& p : list.Props) a.push_back(EncodeProp(p));
    props[list.Name] = std::move(a);
  }
  json::object o;
  o["Name"] = c.Name;
  o["Props"] = std::move(props);
  if (c.Children.empty()) {
    // No children is written as null, not as an empty array; DecodeComp takes null, an empty array
    // and a missing key alike.
    o["Children"] = nullptr;
  } else {
    json::array children;
    for (const auto& ch : c.Children) children.push_back(EncodeComp(ch));
    o["Children"] = std::move(children);
  }
  return o;
}

orvo::Error Malformed(std::string_view what) {
  return orvo::NewError(fmt::format("caldav: malformed stored object: {}", what));
}

orvo::Result<std::string> Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  // A missing key and a value of another type give the same error.
  if (!v || !v->is_string()) return Fail(Malformed(fmt::format("{} is not a text", key)));
  return std::string(v->as_string());
}

// The reverse of EncodeComp. The first value of a wrong type ends the whole decoding with an
// error, so no half-read component is returned. Keys it does not know are passed over.
orvo::Result<ical::Component> DecodeComp(const json::value& v) {
  if (!v.is_object()) return Fail(Malformed("a component is not an object"));
  const auto& o = v.as_object();
  ical::Component c;
  auto name = Text(o, "Name");
  if (!name) return Fail(name.error());
  c.Name = std::move(*name);
  // Props may be missing or null, which gives a component without properties; any other value that
  // is not an object is an error.
  if (const auto* props = o.if_contains("Props"); props && !props->is_null()) {
    if (!props->is_object()) return Fail(Malformed("Props is not an object"));
    for (const auto& [key, list] : props->as_object()) {
      if (!list.is_array()) return Fail(Malformed("a property list is not a list"));
      // The list takes its name from the object key, while each property in it takes its own from
      // its "Name" text. The two are not compared.
      ical::PropList pl{std::string(key), {}};
      for (const auto& pv : list.as_array()) {
        if (!pv.is_object()) return Fail(Malformed("a property is not an object"));
        const auto& po = pv.as_object();
        ical::Prop p;
        auto pn = Text(po, "Name");
        if (!pn) return Fail(pn.error());
        auto val = Text(po, "Value");
        if (!val) return Fail(val.error());
        p.Name = std::move(*pn);
        p.Value = std::move(*val);
        if (const auto* params = po.if_contains("Params"); params && !params->is_null()) {
          if (!params->is_object()) return Fail(Malformed("Params is not an object"));
          for (const auto& [pk, values] : params->as_object()) {
            if (!values.is_array()) return Fail(Malformed("parameter values are not a list"));
            ical::Param par{std::string(pk), {}};
            for (const auto& x : values.as_array()) {
              if (!x.is_string()) return Fail(Malformed("a parameter value is not a text"));
              par.Values.emplace_back(x.as_string());
            }
            p.Params.push_back(std::move(par));
          }
        }
        pl.Props.push_back(std::move(p));
      }
      c.Props.push_back(std::move(pl));
    }
  }
  if (const auto* children = o.if_contains("Children"); children && !children->is_null()) {
    if (!children->is_array()) return Fail(Malformed("Children is not a list"));
    for (const auto& ch : children->as_array()) {
      // An error deep in the tree is handed up unchanged through each level.
      auto sub = DecodeComp(ch);
      if (!sub) return Fail(sub.error());
      c.Children.push_back(std::move(*sub));
    }
  }
  return c;
}

}  // namespace

// Besides reading, this changes cal: the organizer and the attendee entries of the same address
// are marked ACCEPTED. A caller that stores the object must therefore encode it after this call.
// Without an event both results are empty; without an ORGANIZER the given user stands in.
std::pair<std::string, std::vector<types::CalendarAttendee>> GetOrganizerAndAttendees(
    ical::Component& cal, const std::string& user) {
  ical::Component* ev = FirstEvent(cal);
  if (!ev) return {};
  std::string organizer = user;
  if (auto* orgs = ev->Get("ORGANIZER"); orgs && !orgs->empty()) {
    auto& org = orgs->front();
    // SCHEDULE-AGENT is taken out of the object itself, not just left out of the result.
    std::erase_if(org.Params, [](const ical::Param& p) { return p.Name == "SCHEDULE-AGENT"; });
    SetParam(org, "PARTSTAT", "ACCEPTED");
    organizer =
        org.Value.size() > 7 && org.Value.starts_with("mailto:") ? org.Value.substr(7) : org.Value;
  }
  // Lower-cased here for the user fallback too, because the comparison below is with the
  // lower-case result of Address.
  std::transform(organizer.begin(), organizer.end(), organizer.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  std::vector<types::CalendarAttendee> out;
  std::set<std::string> seen;
  if (auto* list = ev->Get("ATTENDEE"))
    for (auto& p : *list) {
      std::string addr = Address(p.Value);
      // Done before the check for duplicates, so a repeated entry of the organizer is marked as
      // well, and before PARTSTAT is read, so the result shows ACCEPTED.
      if (addr == organizer) SetParam(p, "PARTSTAT", "ACCEPTED");
      if (!seen.insert(addr).second) continue;
      out.push_back({addr, p.ParamValue("PARTSTAT")});
    }
  return {organizer, out};
}

// The caller's list is sorted in place, even when there is no event, which gives the attendees a
// fixed order in the object. Attendees already present are not removed here; DeleteAttendees does
// that.
void AddAttendees(ical::Component& cal, std::vector<types::CalendarAttendee>& list) {
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.Attendee < b.Attendee; });
  ical::Component* ev = FirstEvent(cal);
  if (!ev) return;
  for (const auto& a : list)
    ev->Add({"ATTENDEE",
             {{"ROLE", {"REQ-PARTICIPANT"}},
              {"CUTYPE", {"INDIVIDUAL"}},
              {"RSVP", {"TRUE"}},
              {"PARTSTAT", {a.Partstat}}},
             "mailto:" + a.Attendee});
}

void AddOrganizer(ical::Component& cal, const std::string& organizer) {
  ical::Component* ev = FirstEvent(cal);
  if (!ev) return;
  // Removing first keeps the event at a single ORGANIZER.
  RemoveProps(*ev, "ORGANIZER");
  ev->Add({"ORGANIZER", {{"PARTSTAT", {"ACCEPTED"}}}, "mailto:" + organizer});
}

void DeleteAttendees(ical::Component& cal) {
  if (ical::Component* ev = FirstEvent(cal)) RemoveProps(*ev, "ATTENDEE");
}

void RemoveXMozProps(ical::Component& cal) {
  if (ical::Component* ev = FirstEvent(cal))
    std::erase_if(ev->Props, [](const ical::PropList& l) { return l.Name.starts_with("X-MOZ"); });
}

// Returns null when neither TZ nor the system yields a zone; ConvertToTime then reads local times
// as UTC.
const date::time_zone* LocalZone() {
  // TZ names the zone as for any program of the system; else the system's.
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    try {
      // POSIX allows a leading colon in TZ, so ":Europe/Berlin" is looked up as "Europe/Berlin".
      return date::locate_zone(*tz == ':' ? tz + 1 : tz);
    } catch (const std::exception&) {
      // Not a zone name: the system's zone.
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A trailing Z decides for UTC and overrides any TZID. Otherwise the zone is that of TZID, then
// LocalZone, then UTC. With TZID=Europe/Berlin, "20270105T100000" gives 09:00 UTC, and the plain
// date "20270105" means midnight there, 23:00 UTC on the day before.
orvo::Result<Time> ConvertToTime(const ical::Prop& p) {
  const date::time_zone* zone = nullptr;
  if (std::string tzid = p.ParamValue("TZID"); !tzid.empty()) {
    try {
      zone = date::locate_zone(tzid);
    } catch (const std::exception&) {
      // An unknown zone name counts as none.
    }
  }
  if (!zone) zone = LocalZone();
  std::string_view v = p.Value;
  bool utc = false;
  if (v.ends_with('Z')) {
    v.remove_suffix(1);
    utc = true;
  }
  date::local_seconds local;
  if (v.find('T') == std::string_view::npos) {
    if (v.size() != 8 || !Digits(v)) return Fail(TimeError(p.Value));
    date::year_month_day ymd{date::year(Num(v.substr(0, 4))), date::month(Num(v.substr(4, 2))),
                             date::day(Num(v.substr(6, 2)))};
    // Eight digits need not be a date: 20270230 passes the digit check and is refused here.
    if (!ymd.ok()) return Fail(TimeError(p.Value));
    local = date::local_days(ymd);
  } else {
    if (v.size() != 15 || v[8] != 'T' || !Digits(v.substr(0, 8)) || !Digits(v.substr(9)))
      return Fail(TimeError(p.Value));
    date::year_month_day ymd{date::year(Num(v.substr(0, 4))), date::month(Num(v.substr(4, 2))),
                             date::day(Num(v.substr(6, 2)))};
    const int h = Num(v.substr(9, 2)), m = Num(v.substr(11, 2)), s = Num(v.substr(13, 2));
    // Second 60 is let through for leap seconds; the sum below carries it over, so 235960 becomes
    // 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || m > 59 || s > 60) return Fail(TimeError(p.Value));
    local = date::local_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(m) +
            std::chrono::seconds(s);
  }
  if (utc || !zone) return Time(local.time_since_epoch());
  // Without choose::earliest, to_sys throws for a local time that occurs twice or not at all when
  // clocks change. With it, the first of two is taken, so 02:30 on the autumn night in Berlin is
  // 00:30 UTC, and a skipped time becomes the moment of the change.
  return Time(zone->to_sys(local, date::choose::earliest));
}

// A calendar without an event is no error and gives two zero times, whereas an event lacking
// either property is one. The order of start and end is not checked.
orvo::Result<std::pair<Time, Time>> GetEventStartEnd(const ical::Component& cal) {
  const ical::Component* ev = FirstEvent(cal);
  if (!ev) return std::pair<Time, Time>{};
  const ical::Prop* start = ev->First("DTSTART");
  const ical::Prop* end = ev->First("DTEND");
  if (!start || !end) return Fail(orvo::NewError("caldav: an event needs both DTSTART and DTEND"));
  auto s = ConvertToTime(*start);
  if (!s) return Fail(trace::Trace(s.error()));
  auto e = ConvertToTime(*end);
  if (!e) return Fail(trace::Trace(e.error()));
  return std::pair{*s, *e};
}

bool GetTransparent(const ical::Component& cal) {
  const ical::Component* ev = FirstEvent(cal);
  if (!ev) return false;
  const ical::Prop* t = ev->First("TRANSP");
  // An event without TRANSP counts as opaque, which is also the iCalendar default.
  return t && t->Value != "OPAQUE";
}

// Gives the first RRULE value that starts with FREQ, whole, or false and an empty text.
std::pair<bool, std::string> GetScheduled(const ical::Component& cal) {
  const ical::Component* ev = FirstEvent(cal);
  if (!ev) return {};
  if (const auto* rules = ev->Get("RRULE"))
    for (const auto& r : *rules)
      if (r.Value.starts_with("FREQ")) return {true, r.Value};
  return {};
}

namespace {
// No event, no such property and an empty value all give an empty text, so callers cannot tell
// them apart.
std::string FirstValue(const ical::Component& cal, std::string_view name) {
  const ical::Component* ev = FirstEvent(cal);
  const ical::Prop* p = ev ? ev->First(name) : nullptr;
  return p ? p->Value : "";
}
}  // namespace

std::string GetEventTitle(const ical::Component& cal) { return FirstValue(cal, "SUMMARY"); }
std::string GetEventDescription(const ical::Component& cal) {
  return FirstValue(cal, "DESCRIPTION");
}
std::string GetUid(const ical::Component& cal) { return FirstValue(cal, "UID"); }

std::string EncodeStored(const ical::Component& cal) { return json::serialize(EncodeComp(cal)); }

orvo::Result<ical::Component> DecodeStored(std::string_view text) {
  boost::system::error_code ec;
  // With the error code passed in, a syntax error is reported through ec instead of thrown, and
  // becomes an ordinary error result.
  json::value v = json::parse(text, ec);
  if (ec) return Fail(Malformed(ec.message()));
  return DecodeComp(v);
}

// Anything finer than a microsecond is cut off, so times that differ only there share a tag. A
// quarter past the second gives "2027-01-05T10:00:00.25Z"; a whole second has no fraction at all.
// ParseETag reads this form back.
std::string FormatETag(Time t) {
  const auto us = std::chrono::floor<std::chrono::microseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(us);
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", secs);
  if (auto frac = (us - secs).count(); frac != 0) {
    // Padding to six digits keeps leading zeros, so 2500 microseconds become ".0025". As frac is
    // not 0, the loop below stops at a digit before it reaches the dot.
    std::string f = fmt::format(".{:06}", frac);
    while (f.ends_with('0')) f.pop_back();
    out += f;
  }
  return out + "Z";
}

// Accepts "2027-01-05T10:00:00.25Z", the same with an offset such as "+02:00", and "2027-01-05
// 10:00:00.25 +0200 CEST". The character at index 10 selects which zone form must follow.
orvo::Result<Time> ParseETag(std::string_view tag) {
  auto fail = [&] {
    return Fail(
        orvo::NewError(fmt::format("caldav: unreadable entity tag {:?}", std::string(tag))));
  };
  // date and time, either form
  if (tag.size() < 19 || !Digits(tag.substr(0, 4)) || tag[4] != '-' || !Digits(tag.substr(5, 2)) ||
      tag[7] != '-' || !Digits(tag.substr(8, 2)) || (tag[10] != 'T' && tag[10] != ' ') ||
      !Digits(tag.substr(11, 2)) || tag[13] != ':' || !Digits(tag.substr(14, 2)) ||
      tag[16] != ':' || !Digits(tag.substr(17, 2)))
    return fail();
  date::year_month_day ymd{date::year(Num(tag.substr(0, 4))), date::month(Num(tag.substr(5, 2))),
                           date::day(Num(tag.substr(8, 2)))};
  if (!ymd.ok()) return fail();
  auto t = date::sys_days(ymd) + std::chrono::hours(Num(tag.substr(11, 2))) +
           std::chrono::minutes(Num(tag.substr(14, 2))) +
           std::chrono::seconds(Num(tag.substr(17, 2)));
  std::chrono::nanoseconds frac{0};
  std::size_t i = 19;
  if (i < tag.size() && tag[i] == '.') {
    std::size_t j = i + 1;
    while (j < tag.size() && std::isdigit(static_cast<unsigned char>(tag[j]))) ++j;
    std::string digits(tag.substr(i + 1, j - i - 1));
    if (digits.empty() || digits.size() > 9) return fail();
    // Padding on the right turns the digits into nanoseconds: "25" becomes "250000000". The limit
    // of nine digits above also keeps stoll within range.
    digits.resize(9, '0');
    frac = std::chrono::nanoseconds(std::stoll(digits));
    i = j;
  }
  std::string_view rest = tag.substr(i);
  std::chrono::seconds offset{0};
  // Sets the captured offset only on success. With a colon it expects "+02:00", without one
  // "+0200"; both give 7200 seconds, and a minus sign negates the whole, minutes included.
  auto readOffset = [&](std::string_view o, bool colon) -> bool {
    const std::size_t need = colon ? 6 : 5;
    if (o.size() < need || (o[0] != '+' && o[0] != '-')) return false;
    std::string_view hh = o.substr(1, 2), mm = colon ? o.substr(4, 2) : o.substr(3, 2);
    if (!Digits(hh) || !Digits(mm) || (colon && o[3] != ':')) return false;
    offset = std::chrono::hours(Num(hh)) + std::chrono::minutes(Num(mm));
    if (o[0] == '-') offset = -offset;
    return true;
  };
  if (tag[10] == 'T') {
    // Z needs no work, since offset is already zero.
    if (rest == "Z") {
    } else if (!(rest.size() == 6 && readOffset(rest, true))) {
      return fail();
    }
  } else {
    // " -0700 MST": the abbreviation tells nothing the offset does not.
    if (rest.size() < 6 || rest[0] != ' ' || !readOffset(rest.substr(1, 5), false)) return fail();
    // After the offset the tag must end or go on with a space; what follows that space is not
    // examined.
    if (rest.size() > 6 && rest[6] != ' ') return fail();
  }
  // The offset is subtracted to get from local time to UTC: 10:00 at +02:00 is 08:00 UTC.
  return Time(std::chrono::duration_cast<Time::duration>(t.time_since_epoch() - offset + frac));
}

}  // namespace orvo::engines::web::dav::caldav
