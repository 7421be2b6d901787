/*
 * Turns REPORT bodies into the filter and data requests a calendar store understands, and the
 * store's answers back into XML. ServeHTTP lets Enter settle the path, then builds one Serving per
 * request and picks Post, Report or the WebDAV core by method. The Decode functions follow the
 * nesting of the XML, comp-filter over prop-filter over param-filter, and stop at the first error.
 * Errors from Post and Report come back as return values, and ServeHTTP writes them out in one
 * place.
 */
#include "internal/engines/web/dav/webdav/caldav/caldav.h"

#include <fmt/format.h>

#include "internal/common/rawmessage/mediatype.h"
#include "internal/common/util/text.h"
#include "internal/engines/web/dav/webdav/caldav/elements.h"
#include "internal/engines/web/dav/webdav/tree.h"

namespace orvo::engines::web::dav::webdav::caldav {

namespace http = boost::beast::http;
namespace ical = common::ical;
namespace util = common::util;
using internal::NewHTTPError;

namespace {

constexpr std::string_view kWellKnown = "/.well-known/caldav";

const Name kIsNotDefined{"", "is-not-defined"};
const Name kTimeRange{Namespace, "time-range"};
const Name kTextMatch{Namespace, "text-match"};
const Name kPropFilter{Namespace, "prop-filter"};
const Name kParamFilter{Namespace, "param-filter"};
const Name kCompFilter{Namespace, "comp-filter"};
const Name kAllProp{"", "allprop"};
const Name kAllComp{"", "allcomp"};
const Name kProp{Namespace, "prop"};

// An iCalendar UTC date-time, YYYYMMDDTHHMMSSZ.
orvo::Result<Time> ParseUTCDateTime(std::string_view s) {
  auto bad = [&] {
    return Fail(
        Wrapf("caldav: invalid date-time {}: the form is YYYYMMDDTHHMMSSZ", util::GoQuote(s)));
  };
  // The length is tested first, so the fixed indexes here and below stay inside the string.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return bad();
  // Reads n digits from position at and refuses signs and spaces. Fields are at most four digits
  // long, so out cannot overflow.
  auto num = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  // Left unset on purpose: num writes its target before reading it, and a failed field returns
  // before the values are used.
  int y, mo, d, h, mi, se;
  if (!num(0, 4, y) || !num(4, 2, mo) || !num(6, 2, d) || !num(9, 2, h) || !num(11, 2, mi) ||
      !num(13, 2, se))
    return bad();
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                  std::chrono::day(unsigned(d))};
  // ok() refuses days that do not exist, such as 20230230. Second 60 is let through for leap
  // seconds and rolls over in the sum below, so 20231231T235960Z becomes 2024-01-01 00:00:00.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return bad();
  return Time(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(se);
}

// An absent attribute leaves its argument untouched, so callers pass in fields that already hold
// the zero time.
orvo::Error DecodeTimeRange(const RawXMLValue& el, Time& start, Time& end) {
  if (auto s = internal::AttrValue(el, "start")) {
    auto t = ParseUTCDateTime(*s);
    if (!t) return t.error();
    start = *t;
  }
  if (auto e = internal::AttrValue(el, "end")) {
    auto t = ParseUTCDateTime(*e);
    if (!t) return t.error();
    end = *t;
  }
  return nullptr;
}

orvo::Result<TextMatch> DecodeTextMatch(const RawXMLValue& el) {
  TextMatch tm;
  tm.Text = internal::CharText(el);
  // An absent attribute means the same as "no"; a value other than "yes" or "no" is an error.
  if (auto n = internal::AttrValue(el, "negate-condition")) {
    if (*n == "yes")
      tm.NegateCondition = true;
    else if (*n != "no")
      return Fail(Wrapf("caldav: invalid negate-condition value: {}", util::GoQuote(*n)));
  }
  return tm;
}

orvo::Result<ParamFilter> DecodeParamFilter(const RawXMLValue& el) {
  ParamFilter pf;
  pf.Name = internal::AttrValue(el, "name").value_or("");
  // Looked up before the is-not-defined test, because that test has to know whether both elements
  // are present.
  auto tm = internal::FirstChildElement(el, kTextMatch);
  if (internal::FirstChildElement(el, kIsNotDefined)) {
    if (tm)
      return Fail(NewError(
          "caldav: failed to parse param-filter: if is-not-defined is provided, text-match "
          "can't be provided"));
    pf.IsNotDefined = true;
  }
  if (tm) {
    auto m = DecodeTextMatch(*tm);
    if (!m) return Fail(m.error());
    pf.TextMatch = std::move(*m);
  }
  return pf;
}

orvo::Result<PropFilter> DecodePropFilter(const RawXMLValue& el) {
  PropFilter pf;
  pf.Name = internal::AttrValue(el, "name").value_or("");
  auto tm = internal::FirstChildElement(el, kTextMatch);
  auto tr = internal::FirstChildElement(el, kTimeRange);
  auto params = internal::ChildElements(el, kParamFilter);
  if (internal::FirstChildElement(el, kIsNotDefined)) {
    // A property that must be absent has no text, time or parameters to compare, so the
    // combination is refused instead of one side being ignored.
    if (tm || tr || !params.empty())
      return Fail(NewError(
          "caldav: failed to parse prop-filter: if is-not-defined is provided, text-match, "
          "time-range, or param-filter can't be provided"));
    pf.IsNotDefined = true;
  }
  if (tm) {
    auto m = DecodeTextMatch(*tm);
    if (!m) return Fail(m.error());
    pf.TextMatch = std::move(*m);
  }
  // The times go straight into the filter. On a bad end the start is already set, but the whole
  // filter is then dropped.
  if (tr)
    if (auto err = DecodeTimeRange(*tr, pf.Start, pf.End)) return Fail(err);
  for (const auto& p : params) {
    auto f = DecodeParamFilter(p);
    if (!f) return Fail(f.error());
    pf.ParamFilter.push_back(std::move(*f));
  }
  return pf;
}

// Calls itself for nested comp elements, so the request tree has the shape of the XML. Its
// conflicts already carry status 400, because Query and Multiget pass this error on as it is; the
// filter decoders return plain errors and leave the status to Query.
orvo::Result<CalendarCompRequest> DecodeComp(const RawXMLValue& el) {
  auto props = internal::ChildElements(el, kProp);
  auto comps = internal::ChildElements(el, CompName);
  bool allProp = internal::FirstChildElement(el, kAllProp).has_value();
  bool allComp = internal::FirstChildElement(el, kAllComp).has_value();
  if (allProp && !props.empty())
    return Fail(NewHTTPError(
        400, NewError("caldav: only one of allprop or prop can be specified in calendar-data")));
  if (allComp && !comps.empty())
    return Fail(NewHTTPError(
        400, NewError("caldav: only one of allcomp or comp can be specified in calendar-data")));
  CalendarCompRequest req;
  req.Name = internal::AttrValue(el, "name").value_or("");
  req.AllProps = allProp;
  for (const auto& p : props) req.Props.push_back(internal::AttrValue(p, "name").value_or(""));
  req.AllComps = allComp;
  for (const auto& c : comps) {
    auto sub = DecodeComp(c);
    if (!sub) return Fail(sub.error());
    req.Comps.push_back(std::move(*sub));
  }
  return req;
}

}  // namespace

// Calls itself for nested comp-filter elements. A conflict or bad value at any depth fails the
// whole filter.
orvo::Result<CompFilter> DecodeCompFilter(const RawXMLValue& el) {
  CompFilter cf;
  cf.Name = internal::AttrValue(el, "name").value_or("");
  auto tr = internal::FirstChildElement(el, kTimeRange);
  auto props = internal::ChildElements(el, kPropFilter);
  auto comps = internal::ChildElements(el, kCompFilter);
  if (internal::FirstChildElement(el, kIsNotDefined)) {
    if (tr || !props.empty() || !comps.empty())
      return Fail(NewError(
          "caldav: failed to parse comp-filter: if is-not-defined is provided, time-range, "
          "prop-filter, or comp-filter can't be provided"));
    cf.IsNotDefined = true;
  }
  if (tr)
    if (auto err = DecodeTimeRange(*tr, cf.Start, cf.End)) return Fail(err);
  for (const auto& p : props) {
    auto f = DecodePropFilter(p);
    if (!f) return Fail(f.error());
    cf.Props.push_back(std::move(*f));
  }
  for (const auto& c : comps) {
    auto f = DecodeCompFilter(c);
    if (!f) return Fail(f.error());
    cf.Comps.push_back(std::move(*f));
  }
  return cf;
}

orvo::Result<CalendarCompRequest> DecodeCalendarDataReq(const RawXMLValue& el) {
  auto comp = internal::FirstChildElement(el, CompName);
  // A bare calendar-data element asks for the whole object, which is spelled out here as both
  // flags set and an empty name.
  if (!comp) {
    CalendarCompRequest req;
    req.AllProps = true;
    req.AllComps = true;
    return req;
  }
  return DecodeComp(*comp);
}

orvo::Result<ScheduleResponse> NewSheduleResp(const std::string& recipient,
                                              const ical::Component& reply) {
  // Written before the response is filled, so a component the writer refuses yields only the
  // error.
  auto text = ical::Write(reply);
  if (!text) return Fail(text.error());
  ScheduleResponse resp;
  resp.Response.Recipient.Href.Value = "mailto:" + recipient;
  resp.Response.RequestStatus = "2.0;Success";
  resp.Response.CalendarData = std::move(*text);
  return resp;
}

Handler::Handler(std::shared_ptr<caldav::Backend> backend, std::string prefix)
    : backend_(std::move(backend)), prefix_(std::move(prefix)) {
  // "/caldav/" and "/caldav" both end up as "/caldav".
  if (prefix_.ends_with('/')) prefix_.pop_back();
}

namespace {

// The state of one request. All but the path are references, so a Serving must not outlive the
// ServeHTTP call that makes it. ServeHTTP fills it by position, so the field order matters.
struct Serving {
  const Context& ctx;
  caldav::Backend& b;
  const engines::Request& req;
  engines::Response& res;
  std::string path;

  // Does not look at the path. Failures up to the written reply, a refusal by the store included,
  // are answered with 400.
  orvo::Error Post() {
    auto mt = common::rawmessage::ParseMediaType(req[http::field::content_type]);
    if (mt.err) return NewHTTPError(400, Wrapf("caldav: malformed Content-Type: {}", W(mt.err)));
    // Only the type is compared, so parameters such as charset=utf-8 do no harm.
    if (mt.type != "text/calendar")
      return NewHTTPError(400, NewError("caldav: expected ical type"));
    auto cal = ical::Read(req.body());
    if (!cal)
      return NewHTTPError(400, Wrapf("caldav: failed to parse iCalendar: {}", W(cal.error())));
    auto reply = b.PostOutboxObject(ctx, *cal);
    if (!reply) return NewHTTPError(400, Wrapf("caldav: {}", W(reply.error())));
    auto resp = NewSheduleResp(reply->Recipient, reply->Reply);
    if (!resp) return NewHTTPError(400, Wrapf("caldav: {}", W(resp.error())));
    res.result(200);
    internal::Encoder enc = internal::ServeXML(res);
    if (auto err = internal::EncodeElement(enc, *resp)) return err;
    return enc.Flush();
  }

  orvo::Error Report() {
    return DispatchReport<calendarQuery, calendarMultiget>(
        req, "caldav", [&](const RawXMLValue&, const calendarQuery& q) { return Query(q); },
        [&](const calendarMultiget& mg) { return Multiget(mg); });
  }

  orvo::Error Query(const calendarQuery& q) {
    CalendarQuery query;
    // The store fills calendar data only for a query that asks for it.
    if (auto err = CompRequestOf(q.Prop, query.CompRequest)) return err;
    // The first comp-filter in the CalDAV namespace becomes the root filter and the loop ends
    // there. Without one the root filter stays at its defaults.
    if (q.Filter)
      for (const auto& raw : q.Filter->Raw)
        if (auto n = raw.XMLName(); n && n->Local == "comp-filter" && n->Space == Namespace) {
          auto cf = DecodeCompFilter(raw);
          if (!cf) return NewHTTPError(400, cf.error());
          query.CompFilter = std::move(*cf);
          break;
        }
    auto objs = b.QueryCalendarObjects(ctx, path, query);
    if (!objs) return objs.error();
    webdav::PropFind pf{q.Prop, q.AllProp, std::nullopt, q.PropName};
    return AnswerEach(ctx, res, *objs, [&](const CalendarObject& co) {
      return PropFindCalendarObject(ctx, b, pf, co);
    });
  }

  // The calendar data a REPORT's D:prop asks for; empty when it asks for
  // none.
  static orvo::Error CompRequestOf(const std::optional<internal::Prop>& prop,
                                   CalendarCompRequest& out) {
    // Both early returns leave out as the caller made it, which is a request for no calendar data.
    if (!prop) return nullptr;
    const RawXMLValue* data = prop->Get(CalendarDataName);
    if (!data) return nullptr;
    auto r = DecodeCalendarDataReq(*data);
    if (!r) return r.error();
    out = std::move(*r);
    return nullptr;
  }

  // The objects come from the hrefs in the body, not from the request path. The data request is
  // decoded before any lookup, so a bad one fails the whole REPORT instead of single hrefs.
  orvo::Error Multiget(const calendarMultiget& mg) {
    CalendarCompRequest compReq;
    if (auto err = CompRequestOf(mg.Prop, compReq)) return err;
    webdav::PropFind pf{mg.Prop, mg.AllProp, std::nullopt, mg.PropName};
    return AnswerMultiget(
        ctx, res, mg.Hrefs,
        [&](const std::string& p) { return b.GetCalendarObject(ctx, p, compReq); },
        [&](const CalendarObject& co) { return PropFindCalendarObject(ctx, b, pf, co); });
  }
};

}  // namespace

void Handler::ServeHTTP(const Context& ctx, engines::Request& req, engines::Response& res) const {
  auto path = Enter(ctx, backend_.get(), req, res, "caldav", kWellKnown, 301);
  // Without a path the answer is already complete, as with the well-known redirect or a null
  // backend. From here on backend_ may be dereferenced.
  if (!path) return;
  Serving s{ctx, *backend_, req, res, std::move(*path)};
  orvo::Error err;
  if (req.method() == http::verb::post) {
    err = s.Post();
  } else if (req.method_string() == "REPORT") {
    err = s.Report();
  } else {
    // The core writes its own errors, so this branch returns before the error handling below.
    webdav::Handler core{NewTreeBackend(backend_, prefix_)};
    core.ServeHTTP(ctx, req, res);
    return;
  }
  if (err) {
    // The encoder may have written part of an XML answer before the failure; the error text must
    // not follow it.
    res.body().clear();
    internal::ServeError(res, err);
  }
}

}  // namespace orvo::engines::web::dav::webdav::caldav
