/*
 * Decodes CardDAV REPORT bodies into query records and routes each request either to those reports
 * or to the WebDAV core. A REPORT passes from the handler to a short-lived serving object, which
 * decodes the body, asks the store for contacts and builds one answer per contact with the same
 * function PROPFIND uses. The decoders nest from query to prop-filter to param-filter and
 * text-match, and the first failure ends the whole decode. Filter decoders return plain errors
 * that the query decoder turns into status 400, while the address-data decoder sets that status
 * itself.
 */
#include "internal/engines/web/dav/webdav/carddav/carddav.h"

#include <charconv>

#include "internal/common/util/text.h"
#include "internal/engines/web/dav/webdav/carddav/elements.h"
#include "internal/engines/web/dav/webdav/tree.h"

namespace orvo::engines::web::dav::webdav::carddav {

namespace http = boost::beast::http;
namespace util = common::util;
using internal::AttrValue;
using internal::CharText;
using internal::ChildElements;
using internal::FirstChildElement;
using internal::NewHTTPError;

namespace {

constexpr std::string_view kWellKnown = "/.well-known/carddav";

const Name kIsNotDefined{"", "is-not-defined"};
const Name kTextMatch{Namespace, "text-match"};
const Name kPropFilter{Namespace, "prop-filter"};
const Name kParamFilter{Namespace, "param-filter"};
const Name kFilter{Namespace, "filter"};
const Name kLimit{Namespace, "limit"};
const Name kNResults{"", "nresults"};
const Name kAllProp{"", "allprop"};
const Name kProp{Namespace, "prop"};

// An absent attribute gives the empty string, which callers can tell from an explicit "anyof". The
// comparison is exact, so "AnyOf" is refused.
orvo::Result<FilterTest> DecodeTest(const RawXMLValue& el) {
  auto t = AttrValue(el, "test");
  if (!t) return FilterTest();
  if (*t != "anyof" && *t != "allof")
    return Fail(Wrapf("carddav: invalid filter test value: {}", util::GoQuote(*t)));
  return *t;
}

// The error carries no HTTP status; DecodeQuery adds it once the failure has come up through the
// filter decoders.
orvo::Result<TextMatch> DecodeTextMatch(const RawXMLValue& el) {
  TextMatch tm;
  tm.Text = CharText(el);
  // "no" and an absent attribute both leave the condition false; any value besides "yes" and "no"
  // is refused rather than read as false.
  if (auto n = AttrValue(el, "negate-condition")) {
    if (*n == "yes")
      tm.NegateCondition = true;
    else if (*n != "no")
      return Fail(Wrapf("carddav: invalid negate-condition value: {}", util::GoQuote(*n)));
  }
  if (auto m = AttrValue(el, "match-type")) {
    if (*m != "equals" && *m != "contains" && *m != "starts-with" && *m != "ends-with")
      return Fail(Wrapf("carddav: invalid match type value: {}", util::GoQuote(*m)));
    tm.MatchType = *m;
  }
  return tm;
}

}  // namespace

bool AddressBook::SupportsAddressData(std::string_view contentType,
                                      std::string_view version) const {
  // With an empty list, "text/vcard" with "3.0" is accepted and "text/vcard" with "4.0" is not. A
  // non-empty list replaces this default, so it must name 3.0 itself if the book takes it.
  if (SupportedAddressData.empty()) return contentType == "text/vcard" && version == "3.0";
  for (const auto& t : SupportedAddressData)
    if (t.ContentType == contentType && t.Version == version) return true;
  return false;
}

orvo::Result<ParamFilter> DecodeParamFilter(const RawXMLValue& el) {
  ParamFilter pf;
  pf.Name = AttrValue(el, "name").value_or("");
  auto tm = FirstChildElement(el, kTextMatch);
  // A parameter that must be absent has no text to match, so the two conditions exclude each other
  // and the pair is refused before the text-match is decoded.
  if (FirstChildElement(el, kIsNotDefined)) {
    if (tm)
      return Fail(NewError(
          "carddav: failed to parse param-filter: if is-not-defined is provided, text-match "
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

// A missing name attribute becomes an empty name and is not an error here. Text matches and
// param-filters keep their document order in the result.
orvo::Result<PropFilter> DecodePropFilter(const RawXMLValue& el) {
  PropFilter pf;
  pf.Name = AttrValue(el, "name").value_or("");
  auto test = DecodeTest(el);
  if (!test) return Fail(test.error());
  pf.Test = std::move(*test);
  auto matches = ChildElements(el, kTextMatch);
  auto params = ChildElements(el, kParamFilter);
  // Both child lists are collected before this check because either one contradicts
  // is-not-defined. Past this point a filter with IsNotDefined set has empty TextMatches and
  // Params.
  if (FirstChildElement(el, kIsNotDefined)) {
    if (!matches.empty() || !params.empty())
      return Fail(NewError(
          "carddav: failed to parse prop-filter: if is-not-defined is provided, text-match or "
          "param-filter can't be provided"));
    pf.IsNotDefined = true;
  }
  for (const auto& m : matches) {
    auto tm = DecodeTextMatch(m);
    if (!tm) return Fail(tm.error());
    pf.TextMatches.push_back(std::move(*tm));
  }
  for (const auto& p : params) {
    auto f = DecodeParamFilter(p);
    if (!f) return Fail(f.error());
    pf.Params.push_back(std::move(*f));
  }
  return pf;
}

// With neither allprop nor prop present the result equals a default AddressDataRequest, the same
// value RequestedData gives when no address-data was asked for.
orvo::Result<AddressDataRequest> DecodeAddressDataReq(const RawXMLValue& el) {
  auto props = ChildElements(el, kProp);
  bool all = FirstChildElement(el, kAllProp).has_value();
  if (all && !props.empty())
    return Fail(NewHTTPError(
        400, NewError("carddav: only one of allprop or prop can be specified in address-data")));
  AddressDataRequest req;
  req.AllProp = all;
  for (const auto& p : props) req.Props.push_back(AttrValue(p, "name").value_or(""));
  return req;
}

namespace {

// The address data asked for in a REPORT's prop; none asked is no error.
orvo::Result<AddressDataRequest> RequestedData(const std::optional<internal::Prop>& prop) {
  if (!prop) return AddressDataRequest();
  const RawXMLValue* data = prop->Get(AddressDataName);
  if (!data) return AddressDataRequest();
  return DecodeAddressDataReq(*data);
}

}  // namespace

// The requested data and the captured root are two views of one body: q supplies the prop element,
// root supplies filter and limit. A query without a filter leaves PropFilters empty.
orvo::Result<AddressBookQuery> DecodeQuery(const RawXMLValue& root, const addressbookQuery& q) {
  AddressBookQuery query;
  auto data = RequestedData(q.Prop);
  // This error already holds status 400 from DecodeAddressDataReq, so it is passed on unwrapped,
  // unlike the filter errors below.
  if (!data) return Fail(data.error());
  query.DataRequest = std::move(*data);
  if (auto filter = FirstChildElement(root, kFilter)) {
    auto test = DecodeTest(*filter);
    if (!test) return Fail(NewHTTPError(400, test.error()));
    query.FilterTest = std::move(*test);
    for (const auto& p : ChildElements(*filter, kPropFilter)) {
      auto pf = DecodePropFilter(p);
      if (!pf) return Fail(NewHTTPError(400, pf.error()));
      query.PropFilters.push_back(std::move(*pf));
    }
  }
  if (auto limit = FirstChildElement(root, kLimit)) {
    auto n = FirstChildElement(*limit, kNResults);
    // A limit element without nresults yields an empty text and is refused below, as is an
    // nresults that holds only white space.
    std::string text(util::TrimSpace(n ? CharText(*n) : std::string()));
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The number must fill the whole text and fit in int64_t. "12x" stops early at the x, "-1"
    // fails because the target is unsigned, and 9223372036854775808 parses but is one above
    // INT64_MAX.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        v > uint64_t(INT64_MAX))
      return Fail(
          NewHTTPError(400, Wrapf("carddav: invalid nresults value: {}", util::GoQuote(text))));
    // The range check above makes this cast exact. Zero cannot stay zero, since a Limit of 0 means
    // that none was asked: nresults 0 becomes -1, while 2 stays 2.
    query.Limit = int64_t(v);
    // An explicit limit of nothing: the answer is empty.
    if (query.Limit <= 0) query.Limit = -1;
  }
  return query;
}

Handler::Handler(std::shared_ptr<carddav::Backend> backend, std::string prefix)
    : backend_(std::move(backend)), prefix_(std::move(prefix)) {
  if (prefix_.ends_with('/')) prefix_.pop_back();
}

namespace {

// The state of one REPORT. It borrows the context, store, request and response by reference, so it
// must not outlive the ServeHTTP call that creates it; the path is its own copy.
struct Serving {
  const Context& ctx;
  carddav::Backend& b;
  const engines::Request& req;
  engines::Response& res;
  std::string path;

  // The lambdas bind the two report kinds to their methods. Query also needs the captured root
  // because the filter and limit are read from it, whereas a multiget is complete in its decoded
  // record.
  orvo::Error Report() {
    return DispatchReport<addressbookQuery, addressbookMultiget>(
        req, "carddav",
        [&](const RawXMLValue& root, const addressbookQuery& q) { return Query(root, q); },
        [&](const addressbookMultiget& mg) { return Multiget(mg); });
  }

  orvo::Error Query(const RawXMLValue& root, const addressbookQuery& q) {
    auto query = DecodeQuery(root, q);
    if (!query) return query.error();
    // A negative limit is DecodeQuery's mark for nresults 0, so an empty multistatus is sent
    // without asking the store. A positive limit is not applied here but travels to the store
    // inside the query.
    if (query->Limit < 0) return internal::ServeMultiStatus(ctx, res, internal::NewMultiStatus({}));
    auto objs = b.QueryAddressObjects(ctx, path, *query);
    if (!objs) return objs.error();
    webdav::PropFind pf{q.Prop, q.AllProp, std::nullopt, q.PropName};
    return AnswerEach(ctx, res, *objs, [&](const AddressObject& ao) {
      return PropFindAddressObject(ctx, b, pf, ao);
    });
  }

  // The address-data request is decoded once, before any href is looked up, so a malformed one
  // fails the whole report instead of being repeated for each contact.
  orvo::Error Multiget(const addressbookMultiget& mg) {
    auto data = RequestedData(mg.Prop);
    if (!data) return data.error();
    webdav::PropFind pf{mg.Prop, mg.AllProp, std::nullopt, mg.PropName};
    return AnswerMultiget(
        ctx, res, mg.Hrefs,
        [&](const std::string& href) {
          // A relative href (a bare name) lands in the book the REPORT names.
          return b.GetAddressObject(ctx, href.starts_with(path) ? href : path + href, *data);
        },
        [&](const AddressObject& ao) { return PropFindAddressObject(ctx, b, pf, ao); });
  }
};

}  // namespace

// REPORT is compared as text and handled here; other methods go to a core handler built for this
// request around a fresh tree. The return after the REPORT branch keeps the core from answering a
// second time.
void Handler::ServeHTTP(const Context& ctx, engines::Request& req, engines::Response& res) const {
  auto path = Enter(ctx, backend_.get(), req, res, "carddav", kWellKnown, 308);
  if (!path) return;
  if (req.method_string() == "REPORT") {
    Serving s{ctx, *backend_, req, res, std::move(*path)};
    if (auto err = s.Report()) {
      // The report may have failed after part of the body was written, so the body is emptied
      // before the error answer is put in its place.
      res.body().clear();
      internal::ServeError(res, err);
    }
    return;
  }
  webdav::Handler core{NewTreeBackend(backend_, prefix_)};
  core.ServeHTTP(ctx, req, res);
}

}  // namespace orvo::engines::web::dav::webdav::carddav
