/*
 * Sends whole requests through Handler to an in-memory store and checks status, headers, XML and
 * what the store was asked. Each test starts from a fresh fixture with one calendar of the
 * caller's own and one shared with them for reading. Serve builds and runs a request, Multi parses
 * a 207 answer, and Hrefs, Props and PropText reduce it to values that compare easily. Tests of
 * decoding read the store's log of requests and its last query instead of the answer.
 */
#include "internal/engines/web/dav/webdav/caldav/caldav.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/engines/web/dav/webdav/caldav/elements.h"
#include "tests/testsupport/memcaldav/memcaldav.h"

namespace orvo::engines::web::dav::webdav::caldav {
namespace {

namespace http = boost::beast::http;
namespace ical = common::ical;
using testsupport::memcaldav::MemCalDAV;

// kUser makes the requests unless a test says otherwise; kOwner owns the calendar that is shared
// with kUser.
const std::string kUser = "u@example.org";
const std::string kOwner = "o@example.org";
// Written out in full rather than built from the prefix, so the tests pin the exact paths clients
// see.
const std::string kPrincipal = "/caldav/u@example.org/";
const std::string kHome = "/caldav/u@example.org/calendars/";

// Only the UID differs between events, so finding "UID:a" in an answer tells which object was
// served.
std::string Event(const std::string& uid) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nSUMMARY:Lunch\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Dereferences the parse result directly, so the text from Event must stay valid iCalendar.
ical::Component EventComp(const std::string& uid) { return *ical::Read(Event(uid)); }

// The defaults let a test give just method and target. An empty user sends the request without a
// caller in the context.
struct Req {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  std::string user = kUser;
};

class CalDAVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Added first and so served under "1/" in the home set, with the shared calendar under "2/";
    // the paths in the tests depend on this order. Description, size and component set are left
    // empty here to show how unset values are answered.
    own = store->AddCalendar(
        {kUser, "Personal", "", 0, {}, "#007bff", Time(std::chrono::seconds(1700000000))});
    // Sets the fields the first calendar leaves empty, so the tests see both forms of each
    // property.
    readOnly = store->AddCalendar({kOwner,
                                   "Team",
                                   "Team things",
                                   4096,
                                   {"VEVENT", "VTODO"},
                                   "#ff0000",
                                   Time(std::chrono::seconds(1700000123))});
    store->Share(readOnly, kUser, "read");
    // Only a.ics gets a modification time; b.ics and c.ics carry the zero time, which stands for
    // unknown.
    store->PutRaw(own, "a.ics", EventComp("a"), Time(std::chrono::seconds(1700000500)));
    store->PutRaw(own, "b.ics", EventComp("b"), Time{});
    store->PutRaw(readOnly, "c.ics", EventComp("c"), Time{});
  }

  engines::Response Serve(const Req& r) {
    engines::Request req{http::verb::unknown, r.target, 11};
    // Setting the method by its text also sets the Beast verb when the name is known, so the
    // handler's test for verb::post works here.
    req.method_string(r.method);
    for (const auto& [k, v] : r.headers) req.set(k, v);
    req.body() = r.body;
    engines::Response res{http::status::ok, 11};
    Context ctx = common::Context::Background();
    // Without this step the context has no caller, which the well-known case in ErrorTexts relies
    // on.
    if (!r.user.empty()) ctx = testsupport::memcaldav::WithUser(ctx, r.user);
    handler.ServeHTTP(ctx, req, res);
    return res;
  }

  engines::Response PropFind(const std::string& target, const std::string& depth,
                             const std::string& body = kAllProp) {
    return Serve(
        {"PROPFIND", target, {{"Depth", depth}, {"Content-Type", "application/xml"}}, body});
  }

  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failure
  // the result may be empty, so callers check the number of responses before indexing.
  static MultiStatus Multi(const engines::Response& res) {
    EXPECT_EQ(res.result_int(), 207u) << res.body();
    MultiStatus ms;
    auto root = internal::ReadXML(res.body());
    EXPECT_TRUE(root) << res.body();
    if (root) {
      // DecodeElement returns an error, so false is the good outcome.
      EXPECT_FALSE(internal::DecodeElement(*root, ms)) << res.body();
    }
    return ms;
  }

  // Keeps the order of the answer, so comparing with a list checks the order of the resources too.
  static std::vector<std::string> Hrefs(const MultiStatus& ms) {
    std::vector<std::string> out;
    for (const auto& r : ms.Responses)
      for (const auto& h : r.Hrefs) out.push_back(h.Path);
    return out;
  }

  // The properties of a response by status.
  static std::map<int, std::set<std::string>> Props(const internal::Response& r) {
    std::map<int, std::set<std::string>> out;
    // Keeps local names only and merges blocks with the same status. Two properties that differ
    // just in namespace would count as one.
    for (const auto& ps : r.PropStats)
      for (const auto& p : ps.Prop.Raw) out[ps.Status.Code].insert(p.XMLName()->Local);
    return out;
  }

  static std::string PropText(const internal::Response& r, const Name& name) {
    // Searches the blocks of every status, so a property reported as failed is found as well.
    // "(absent)" keeps a property that is missing apart from one that is present but empty.
    for (const auto& ps : r.PropStats)
      if (const RawXMLValue* v = ps.Prop.Get(name)) {
        auto s = internal::MarshalToString(*v);
        return s ? *s : s.error().Text();
      }
    return "(absent)";
  }

  static inline const std::string kAllProp =
      "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><allprop/></propfind>";

  // Must be declared before handler, whose initializer copies this pointer.
  std::shared_ptr<MemCalDAV> store = std::make_shared<MemCalDAV>();
  // The trailing slash is deliberate: the expected paths hold only if the constructor drops it.
  Handler handler{store, "/caldav/"};
  int64_t own = 0, readOnly = 0;
};

TEST_F(CalDAVTest, PropFindOfThePrincipalRootAndHomeSet) {
  auto principal = Multi(PropFind(kPrincipal, "0"));
  // An ASSERT, because the next checks index the first response.
  ASSERT_EQ(Hrefs(principal), std::vector<std::string>{kPrincipal});
  // Comparing the whole map also proves that no property of an allprop request comes back under
  // another status.
  EXPECT_EQ(Props(principal.Responses[0]),
            (std::map<int, std::set<std::string>>{
                {200,
                 {"current-user-principal", "calendar-home-set", "resourcetype",
                  "calendar-user-address-set", "schedule-inbox-URL", "schedule-outbox-URL"}}}));
  // The address set names the caller twice, by principal path and by mailto address.
  EXPECT_EQ(PropText(principal.Responses[0], CalendarUserAddressSetName),
            "<calendar-user-address-set xmlns=\"urn:ietf:params:xml:ns:caldav\"><href "
            "xmlns=\"DAV:\">/caldav/u@example.org/</href><href "
            "xmlns=\"DAV:\">mailto:u@example.org</href></calendar-user-address-set>");

  // Covers each level of the tree at different depths. Depth 1 on the principal stops at the home
  // set, while infinity goes down to the objects and lists each calendar's objects right after the
  // calendar. The mount root answers as the principal, with or without its final slash.
  struct Case {
    std::string target, depth;
    std::vector<std::string> hrefs;
  } cases[] = {
      {"/caldav", "0", {kPrincipal}},
      {"/caldav/", "1", {kPrincipal}},
      {kPrincipal, "1", {kPrincipal, kHome}},
      {kHome, "0", {kHome}},
      {kHome, "1", {kHome, kHome + "1/", kHome + "2/"}},
      {kHome,
       "infinity",
       {kHome, kHome + "1/", kHome + "1/a.ics", kHome + "1/b.ics", kHome + "2/",
        kHome + "2/c.ics"}},
      {kPrincipal,
       "infinity",
       {kPrincipal, kHome, kHome + "1/", kHome + "1/a.ics", kHome + "1/b.ics", kHome + "2/",
        kHome + "2/c.ics"}},
      {kHome + "1/", "1", {kHome + "1/", kHome + "1/a.ics", kHome + "1/b.ics"}},
      // A calendar without its final "/", another user's principal, the
      // scheduling boxes and deeper paths name nothing.
      {kHome + "1", "0", {}},
      {"/caldav/o@example.org/", "0", {}},
      {kPrincipal + "inbox/", "1", {}},
      {kPrincipal + "outbox/", "0", {}},
      {kHome + "1/a.ics/x/y", "0", {}},
  };
  // Multi expects a 207, so a target that names nothing must still give a multistatus, just one
  // without responses.
  for (const auto& c : cases)
    EXPECT_EQ(Hrefs(Multi(PropFind(c.target, c.depth))), c.hrefs) << c.target << " " << c.depth;
}

TEST_F(CalDAVTest, PropFindOfCalendarsByPermission) {
  auto ms = Multi(PropFind(kHome, "1"));
  // The home set itself comes first, so the calendars are at 1 and 2.
  ASSERT_EQ(ms.Responses.size(), 3u);
  const auto& mine = ms.Responses[1];
  const auto& shared = ms.Responses[2];

  // The closing tag is left off: both calendars start with these read privileges, and the caller's
  // own goes on with the write ones.
  const std::string kPrivileges =
      "<current-user-privilege-set xmlns=\"DAV:\"><privilege><read></read></privilege>"
      "<privilege><read-free-busy xmlns=\"urn:ietf:params:xml:ns:caldav\"></read-free-busy>"
      "</privilege><privilege><read-current-user-privilege-set></"
      "read-current-user-privilege-set></privilege>";
  // A read share must end right after the read privileges, with no write privilege added.
  EXPECT_EQ(PropText(shared, internal::CurrentUserPrivilegeSetName),
            kPrivileges + "</current-user-privilege-set>");
  EXPECT_EQ(PropText(mine, internal::CurrentUserPrivilegeSetName),
            kPrivileges +
                "<privilege><write></write></privilege><privilege><write-content></write-content>"
                "</privilege><privilege><write-properties></write-properties></privilege>"
                "<privilege><bind></bind></privilege><privilege><unbind></unbind></privilege>"
                "</current-user-privilege-set>");
  EXPECT_EQ(PropText(mine, internal::OwnerName),
            "<owner xmlns=\"DAV:\"><href>/caldav/u@example.org/</href></owner>");
  // The owner is the user the calendar belongs to, not the caller who asks.
  EXPECT_EQ(PropText(shared, internal::OwnerName),
            "<owner xmlns=\"DAV:\"><href>/caldav/o@example.org/</href></owner>");

  // The ctag is the calendar's modification time in seconds, the value given in SetUp.
  EXPECT_EQ(PropText(mine, CalendarGetCtagName),
            "<getctag xmlns=\"http://calendarserver.org/ns/\">1700000000</getctag>");
  EXPECT_EQ(PropText(shared, CalendarGetCtagName),
            "<getctag xmlns=\"http://calendarserver.org/ns/\">1700000123</getctag>");
  // An empty description is sent as an empty element, while the size limit of 0 further down is
  // left out altogether.
  EXPECT_EQ(
      PropText(mine, CalendarDescriptionName),
      "<calendar-description xmlns=\"urn:ietf:params:xml:ns:caldav\"></calendar-description>");
  EXPECT_EQ(PropText(mine, CalendarColorName),
            "<calendar-color xmlns=\"http://apple.com/ns/ical/\">#007bff</calendar-color>");
  EXPECT_EQ(PropText(mine, internal::DisplayNameName),
            "<displayname xmlns=\"DAV:\">Personal</displayname>");
  EXPECT_EQ(PropText(mine, MaxResourceSizeName), "(absent)");
  EXPECT_EQ(PropText(shared, MaxResourceSizeName),
            "<max-resource-size xmlns=\"urn:ietf:params:xml:ns:caldav\">4096</max-resource-size>");
  // The own calendar was added with an empty component set and still announces VEVENT.
  EXPECT_EQ(PropText(mine, SupportedCalendarComponentSetName),
            "<supported-calendar-component-set xmlns=\"urn:ietf:params:xml:ns:caldav\"><comp "
            "name=\"VEVENT\"></comp></supported-calendar-component-set>");
  EXPECT_EQ(
      PropText(shared, SupportedCalendarComponentSetName),
      "<supported-calendar-component-set xmlns=\"urn:ietf:params:xml:ns:caldav\"><comp "
      "name=\"VEVENT\"></comp><comp name=\"VTODO\"></comp></supported-calendar-component-set>");
  EXPECT_EQ(PropText(mine, SupportedCalendarDataName),
            "<supported-calendar-data xmlns=\"urn:ietf:params:xml:ns:caldav\"><calendar-data "
            "content-type=\"text/calendar\" version=\"2.0\"></calendar-data></"
            "supported-calendar-data>");
  EXPECT_EQ(PropText(mine, internal::ResourceTypeName),
            "<resourcetype xmlns=\"DAV:\"><collection></collection><calendar "
            "xmlns=\"urn:ietf:params:xml:ns:caldav\"></calendar></resourcetype>");

  // Asked by name, a size that is not announced is missing.
  auto named =
      Multi(PropFind(kHome + "1/", "0",
                     "<propfind xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><prop>"
                     "<C:max-resource-size/><C:calendar-description/></prop></propfind>"));
  ASSERT_EQ(named.Responses.size(), 1u);
  // The two properties land in separate blocks: the empty description counts as found, the unset
  // size does not.
  EXPECT_EQ(Props(named.Responses[0]),
            (std::map<int, std::set<std::string>>{{200, {"calendar-description"}},
                                                  {404, {"max-resource-size"}}}));
}

TEST_F(CalDAVTest, PropFindOfAnObject) {
  auto ms = Multi(PropFind(kHome + "1/a.ics", "0"));
  ASSERT_EQ(ms.Responses.size(), 1u);
  const auto& r = ms.Responses[0];
  EXPECT_EQ(Props(r), (std::map<int, std::set<std::string>>{
                          {200,
                           {"current-user-principal", "getcontenttype", "calendar-data",
                            "getlastmodified", "getetag", "resourcetype"}}}));
  // Only the UID is looked for, so the check does not depend on how the writer lays out the rest.
  EXPECT_NE(PropText(r, CalendarDataName).find("UID:a"), std::string::npos);
  // 1700000000 is 22:13:20 GMT on that day, and the 500 seconds SetUp adds give 22:21:40.
  EXPECT_EQ(PropText(r, internal::GetLastModifiedName),
            "<getlastmodified xmlns=\"DAV:\">Tue, 14 Nov 2023 22:21:40 GMT</getlastmodified>");
  // A missing object is a plain 404, unlike the empty multistatus for targets that name nothing in
  // the tree.
  auto missing = PropFind(kHome + "1/zz.ics", "0");
  EXPECT_EQ(missing.result_int(), 404u);
}

TEST_F(CalDAVTest, OptionsGetHeadAndAWriterFailure) {
  // OPTIONS succeeds on an object that does not exist and offers PUT, the method that could create
  // it.
  auto opt = Serve({"OPTIONS", kHome + "1/missing.ics"});
  EXPECT_EQ(opt.result_int(), 204u);
  EXPECT_EQ(opt["DAV"], "1, 3, calendar-access, calendar-schedule, calendar-auto-schedule");
  EXPECT_EQ(opt[http::field::allow], "OPTIONS, PUT");
  EXPECT_EQ(Serve({"OPTIONS", kHome + "1/a.ics"})[http::field::allow],
            "OPTIONS, HEAD, GET, PUT, DELETE, PROPFIND");
  // A collection offers REPORT and MKCOL but neither GET nor PUT.
  EXPECT_EQ(Serve({"OPTIONS", kHome})[http::field::allow],
            "OPTIONS, PROPFIND, REPORT, DELETE, MKCOL");

  auto get = Serve({"GET", kHome + "1/a.ics"});
  EXPECT_EQ(get.result_int(), 200u);
  EXPECT_EQ(get[http::field::content_type], "text/calendar");
  EXPECT_EQ(get[http::field::etag], "\"1\"");
  EXPECT_EQ(get[http::field::last_modified], "Tue, 14 Nov 2023 22:21:40 GMT");
  // Compared with the writer's output rather than with the source text, so any change of layout by
  // the writer does not matter.
  EXPECT_EQ(get.body(), *ical::Write(EventComp("a")));
  auto head = Serve({"HEAD", kHome + "1/a.ics"});
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(head[http::field::etag], "\"1\"");
  EXPECT_EQ(head[http::field::content_type], "text/calendar");
  EXPECT_EQ(head.body(), "");
  // HEAD asks for no data, GET for all of it.
  auto reqs = store->GetRequests();
  // Guards the subtraction below, which would wrap around on an unsigned size if the log were too
  // short.
  ASSERT_GE(reqs.size(), 2u);
  // Counts from the end of the log: the GET is second to last and the HEAD last. A request added
  // between them and this check would shift both.
  EXPECT_TRUE(reqs[reqs.size() - 2].AllProps);
  EXPECT_FALSE(reqs.back().AllProps);

  EXPECT_EQ(Serve({"GET", kHome + "1/zz.ics"}).result_int(), 404u);

  // An object the writer refuses answers 500 and nothing of the object.
  ical::Component bad = EventComp("bad");
  // Written as it is, this value would put a second content line, a forged ATTENDEE, into the
  // object. It is set on the component directly, since the line break would end the value if it
  // were read from text.
  bad.Children[0].Add({"SUMMARY", {}, "line\r\nATTENDEE:mailto:x@y"});
  store->PutRaw(own, "bad.ics", bad, Time(std::chrono::seconds(1700000500)));
  auto refused = Serve({"GET", kHome + "1/bad.ics"});
  EXPECT_EQ(refused.result_int(), 500u);
  EXPECT_EQ(refused.body(), "ical: control character in the value of SUMMARY\n");
  // The object's entity tag and content type must not stay on the error answer.
  EXPECT_EQ(refused[http::field::etag], "");
  EXPECT_EQ(refused[http::field::content_type], "text/plain; charset=utf-8");
  // In a PROPFIND only the calendar data fails.
  auto pf = Multi(PropFind(kHome + "1/bad.ics", "0"));
  ASSERT_EQ(pf.Responses.size(), 1u);
  // The object is still listed, with calendar-data alone filed under 500. If no property had that
  // status, the lookup would give an empty set and the check would fail.
  EXPECT_EQ(Props(pf.Responses[0])[500], std::set<std::string>{"calendar-data"});
}

TEST_F(CalDAVTest, PutAndDelete) {
  auto put = Serve({"PUT",
                    kHome + "1/new.ics",
                    {{"Content-Type", "text/calendar; charset=utf-8"}},
                    Event("new")});
  EXPECT_EQ(put.result_int(), 201u) << put.body();
  EXPECT_EQ(put[http::field::location], kHome + "1/new.ics");
  // An ASSERT, since the next line dereferences the stored object.
  ASSERT_TRUE(store->Object(own, "new.ics"));
  EXPECT_EQ(store->Object(own, "new.ics")->Children[0].First("UID")->Value, "new");

  // The object exists by now, so If-None-Match with "*" must stop the second PUT. The 412 carries
  // no body.
  auto again = Serve({"PUT",
                      kHome + "1/new.ics",
                      {{"Content-Type", "text/calendar"}, {"If-None-Match", "*"}},
                      Event("new")});
  EXPECT_EQ(again.result_int(), 412u);
  EXPECT_EQ(again.body(), "");

  // Calendar 2 is shared with the caller for reading only, so the same kind of PUT that worked
  // above is refused.
  auto readOnlyPut =
      Serve({"PUT", kHome + "2/x.ics", {{"Content-Type", "text/calendar"}}, Event("x")});
  EXPECT_EQ(readOnlyPut.result_int(), 403u);

  EXPECT_EQ(Serve({"DELETE", kHome + "1/new.ics"}).result_int(), 204u);
  EXPECT_FALSE(store->Object(own, "new.ics"));
  // The second DELETE finds nothing, which shows through the protocol that the first one took
  // effect.
  EXPECT_EQ(Serve({"DELETE", kHome + "1/new.ics"}).result_int(), 404u);
}

TEST_F(CalDAVTest, ErrorTexts) {
  const std::vector<std::pair<std::string, std::string>> xml = {
      {"Content-Type", "application/xml"}};
  // Wraps a filter in an otherwise valid calendar-query, so the filter is the only possible cause
  // of the error.
  auto query = [](const std::string& filter) {
    return "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
           "<D:prop><D:getetag/></D:prop><C:filter>" +
           filter + "</C:filter></C:calendar-query>";
  };
  // Each row is a request with the exact status and body expected. An empty body means that only
  // the status is checked, as for the malformed Content-Type. Texts that start with "400 Bad
  // Request:" come from errors carrying an HTTP status; the 500 row has the bare message. The
  // multiget rows name an href that does not exist and still expect 400, since the data request is
  // decoded before any lookup.
  struct Case {
    std::string name;
    Req req;
    unsigned status;
    std::string body;
  } cases[] = {
      {"REPORT of a propfind",
       {"REPORT", kHome + "1/", xml, "<propfind xmlns=\"DAV:\"><allprop/></propfind>"},
       400,
       "400 Bad Request: caldav: unsupported REPORT root \"DAV:\" \"propfind\"\n"},
      {"REPORT that is no XML by its type",
       {"REPORT", kHome + "1/", {{"Content-Type", "text/plain"}}, query("")},
       400,
       "400 Bad Request: webdav: expected application/xml request\n"},
      {"bad negate-condition",
       {"REPORT", kHome + "1/", xml,
        query("<C:comp-filter name=\"VCALENDAR\"><C:prop-filter name=\"UID\"><C:text-match "
              "negate-condition=\"maybe\">x</C:text-match></C:prop-filter></C:comp-filter>")},
       400,
       "400 Bad Request: caldav: invalid negate-condition value: \"maybe\"\n"},
      {"is-not-defined with a time-range",
       {"REPORT", kHome + "1/", xml,
        query("<C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"><C:is-not-"
              "defined/><C:time-range start=\"20240101T000000Z\"/></C:comp-filter></"
              "C:comp-filter>")},
       400,
       "400 Bad Request: caldav: failed to parse comp-filter: if is-not-defined is provided, "
       "time-range, prop-filter, or comp-filter can't be provided\n"},
      {"is-not-defined with a text-match",
       {"REPORT", kHome + "1/", xml,
        query("<C:comp-filter name=\"VCALENDAR\"><C:prop-filter name=\"UID\"><C:is-not-defined/>"
              "<C:text-match>x</C:text-match></C:prop-filter></C:comp-filter>")},
       400,
       "400 Bad Request: caldav: failed to parse prop-filter: if is-not-defined is provided, "
       "text-match, time-range, or param-filter can't be provided\n"},
      {"param-filter with both",
       {"REPORT", kHome + "1/", xml,
        query("<C:comp-filter name=\"VCALENDAR\"><C:prop-filter name=\"ATTENDEE\"><C:param-"
              "filter name=\"CN\"><C:is-not-defined/><C:text-match>x</C:text-match></"
              "C:param-filter></C:prop-filter></C:comp-filter>")},
       400,
       "400 Bad Request: caldav: failed to parse param-filter: if is-not-defined is provided, "
       "text-match can't be provided\n"},
      {"time-range start without Z",
       {"REPORT", kHome + "1/", xml,
        query("<C:comp-filter name=\"VCALENDAR\"><C:time-range start=\"20240101T000000\"/>"
              "</C:comp-filter>")},
       400,
       "400 Bad Request: caldav: invalid date-time \"20240101T000000\": the form is "
       "YYYYMMDDTHHMMSSZ\n"},
      {"allprop with prop in calendar-data",
       {"REPORT", kHome + "1/", xml,
        "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
        "<D:prop><C:calendar-data><C:comp name=\"VCALENDAR\"><C:allprop/><C:prop "
        "name=\"VERSION\"/></C:comp></C:calendar-data></D:prop><D:href>/x</D:href>"
        "</C:calendar-multiget>"},
       400,
       "400 Bad Request: caldav: only one of allprop or prop can be specified in calendar-data\n"},
      {"allcomp with comp in calendar-data",
       {"REPORT", kHome + "1/", xml,
        "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
        "<D:prop><C:calendar-data><C:comp name=\"VCALENDAR\"><C:allcomp/><C:comp "
        "name=\"VEVENT\"/></C:comp></C:calendar-data></D:prop><D:href>/x</D:href>"
        "</C:calendar-multiget>"},
       400,
       "400 Bad Request: caldav: only one of allcomp or comp can be specified in calendar-data\n"},
      {"POST of text/plain",
       {"POST", kPrincipal + "outbox/", {{"Content-Type", "text/plain"}}, "x"},
       400,
       "400 Bad Request: caldav: expected ical type\n"},
      {"POST with a malformed type",
       {"POST", kPrincipal + "outbox/", {{"Content-Type", "text/calendar; ="}}, "x"},
       400,
       ""},
      {"POST of no iCalendar",
       {"POST", kPrincipal + "outbox/", {{"Content-Type", "text/calendar"}}, "BEGIN:VCALENDAR\r\n"},
       400,
       "400 Bad Request: caldav: failed to parse iCalendar: ical: missing END:VCALENDAR\n"},
      {"POST the outbox refuses",
       {"POST", kPrincipal + "outbox/", {{"Content-Type", "text/calendar"}}, Event("e")},
       400,
       "400 Bad Request: caldav: no VFREEBUSY in the request\n"},
      {"PUT of a vCard",
       {"PUT", kHome + "1/v.ics", {{"Content-Type", "text/vcard"}}, "BEGIN:VCARD\r\nEND:VCARD\r\n"},
       400,
       "400 Bad Request: caldav: unsupported Content-Type \"text/vcard\"\n"},
      {"PUT of no iCalendar",
       {"PUT", kHome + "1/v.ics", {{"Content-Type", "text/calendar"}}, "SUMMARY Lunch\r\n"},
       400,
       "400 Bad Request: caldav: failed to parse iCalendar: ical: line 1: no \":\" in the content "
       "line\n"},
      {"PROPPATCH",
       {"PROPPATCH", kHome + "1/", xml,
        "<propertyupdate xmlns=\"DAV:\"><set><prop><calendar-color "
        "xmlns=\"http://apple.com/ns/ical/\">#fff</calendar-color></prop></set></propertyupdate>"},
       400,
       "400 Bad Request: caldav: not supported\n"},
      {"MKCOL", {"MKCOL", kHome + "9/"}, 400, "400 Bad Request: caldav: not supported\n"},
      {"well-known without a principal",
       {"GET", "/.well-known/caldav", {}, "", ""},
       500,
       "caldav: failed to determine current user principal\n"},
  };
  // Goes on after a failing row, and the row's name in the message tells which one it was.
  for (const auto& c : cases) {
    auto res = Serve(c.req);
    EXPECT_EQ(res.result_int(), c.status) << c.name << ": " << res.body();
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body) << c.name;
    }
  }
  // Needs a handler of its own, because the fixture's always has a store. The missing backend must
  // be answered before anything dereferences it.
  Handler none{nullptr, "/caldav"};
  engines::Request req{http::verb::get, "/caldav/", 11};
  engines::Response res;
  none.ServeHTTP(common::Context::Background(), req, res);
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res.body(), "caldav: no backend available\n");
}

TEST_F(CalDAVTest, WellKnownRedirectsToThePrincipal) {
  // Both methods get the same redirect, because the well-known path is settled before the handler
  // looks at the method.
  for (const char* method : {"GET", "PROPFIND"}) {
    auto res = Serve({method, "/.well-known/caldav"});
    EXPECT_EQ(res.result_int(), 301u) << method;
    // The target is the principal of the caller in the context, so the answer differs from user to
    // user.
    EXPECT_EQ(res[http::field::location], kPrincipal) << method;
  }
}

TEST_F(CalDAVTest, CalendarQueryReachesTheStoreDecoded) {
  // One query with each kind of filter nested in the next, down to a param-filter, so a single
  // request exercises all the filter decoders.
  auto res = Serve({"REPORT",
                    kHome + "1/",
                    {{"Content-Type", "text/xml; charset=utf-8"}, {"Depth", "1"}},
                    "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                    "<D:prop><D:getetag/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\">"
                    "<C:comp-filter name=\"VEVENT\"><C:time-range start=\"20240101T000000Z\"/>"
                    "<C:prop-filter name=\"SUMMARY\"><C:text-match negate-condition=\"yes\" "
                    "collation=\"i;octet\">Lunch</C:text-match><C:param-filter name=\"LANGUAGE\">"
                    "<C:is-not-defined/></C:param-filter></C:prop-filter></C:comp-filter>"
                    "</C:comp-filter></C:filter></C:calendar-query>"});
  auto ms = Multi(res);
  // Every object the store answers, filter or not.
  EXPECT_EQ(Hrefs(ms), (std::vector<std::string>{kHome + "1/a.ics", kHome + "1/b.ics"}));
  auto q = store->LastQuery();
  // Stops here if the query never reached the store, since the lines below dereference it.
  ASSERT_TRUE(q);
  EXPECT_EQ(q->CompFilter.Name, "VCALENDAR");
  ASSERT_EQ(q->CompFilter.Comps.size(), 1u);
  // VCALENDAR is the root filter, and the VEVENT filter inside it holds the rest.
  const CompFilter& ev = q->CompFilter.Comps[0];
  EXPECT_EQ(ev.Name, "VEVENT");
  // Only the start attribute was sent: it decodes to midnight UTC on 1 January 2024, and the end
  // stays at the zero time.
  EXPECT_EQ(ev.Start, Time(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)));
  EXPECT_EQ(ev.End, Time{});
  ASSERT_EQ(ev.Props.size(), 1u);
  ASSERT_TRUE(ev.Props[0].TextMatch);
  // Compares text and negation together; the true comes from negate-condition="yes".
  EXPECT_EQ(*ev.Props[0].TextMatch, (TextMatch{"Lunch", true}));
  ASSERT_EQ(ev.Props[0].ParamFilter.size(), 1u);
  EXPECT_TRUE(ev.Props[0].ParamFilter[0].IsNotDefined);

  // Without a filter the root filter is empty.
  Multi(Serve({"REPORT",
               kHome + "1/",
               {{"Content-Type", "application/xml"}},
               "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
               "<D:prop><D:getetag/></D:prop></C:calendar-query>"}));
  EXPECT_EQ(store->LastQuery()->CompFilter, CompFilter{});
  // Nor calendar data asked for; the query's D:prop asks as a multiget's.
  EXPECT_EQ(store->LastQuery()->CompRequest, CalendarCompRequest{});
  Multi(Serve({"REPORT",
               kHome + "1/",
               {{"Content-Type", "application/xml"}},
               "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
               "<D:prop><D:getetag/><C:calendar-data/></D:prop></C:calendar-query>"}));
  // The calendar-data element has no comp child, which stands for everything, so both flags are
  // set and the name stays empty.
  CalendarCompRequest all;
  all.AllProps = all.AllComps = true;
  EXPECT_EQ(store->LastQuery()->CompRequest, all);
  // Sends allcomp next to a comp, to show that a query checks its calendar-data request just as a
  // multiget does.
  auto bad = Serve({"REPORT",
                    kHome + "1/",
                    {{"Content-Type", "application/xml"}},
                    "<C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
                    "<D:prop><C:calendar-data><C:comp name=\"VCALENDAR\"><C:allcomp/>"
                    "<C:comp name=\"VEVENT\"/></C:comp></C:calendar-data></D:prop>"
                    "</C:calendar-query>"});
  EXPECT_EQ(bad.result_int(), 400u);
}

TEST_F(CalDAVTest, CalendarMultiget) {
  // Names an object that exists, one that does not, and one from another calendar than the request
  // path, so one request covers all three cases.
  auto body = [&](const std::string& prop) {
    return "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">" +
           prop + "<D:href>" + kHome + "1/a.ics</D:href><D:href>" + kHome +
           "1/gone.ics</D:href><D:href>" + kHome + "2/c.ics</D:href></C:calendar-multiget>";
  };
  auto ms = Multi(Serve({"REPORT",
                         kHome + "1/",
                         {{"Content-Type", "application/xml"}},
                         body("<D:prop><D:getetag/><C:calendar-data/></D:prop>")}));
  ASSERT_EQ(ms.Responses.size(), 3u);
  // The missing object keeps its place, so the answers stay in the order of the hrefs.
  EXPECT_EQ(Hrefs(ms),
            (std::vector<std::string>{kHome + "1/a.ics", kHome + "1/gone.ics", kHome + "2/c.ics"}));
  // A found object may come without a status of its own; if it has one, it must be 200.
  EXPECT_FALSE(ms.Responses[0].Status && ms.Responses[0].Status->Code != 200);
  ASSERT_TRUE(ms.Responses[1].Status);
  // The missing object fails alone, inside a 207, and does not stop the href after it.
  EXPECT_EQ(ms.Responses[1].Status->Code, 404);
  EXPECT_NE(PropText(ms.Responses[2], CalendarDataName).find("UID:c"), std::string::npos);
  CalendarCompRequest all;
  all.AllProps = all.AllComps = true;
  // Looks at the last lookup only; Multiget passes the same data request for each href.
  EXPECT_EQ(store->GetRequests().back(), all);

  Multi(
      Serve({"REPORT", kHome + "1/", {{"Content-Type", "application/xml"}}, body("<D:allprop/>")}));
  // D:allprop brings no D:prop element, so no calendar data is asked for and the store sees a
  // default request.
  EXPECT_EQ(store->GetRequests().back(), CalendarCompRequest{});

  Multi(Serve({"REPORT",
               kHome + "1/",
               {{"Content-Type", "application/xml"}},
               body("<D:prop><C:calendar-data><C:comp name=\"VCALENDAR\"><C:prop name=\"VERSION\"/>"
                    "<C:comp name=\"VEVENT\"><C:allprop/></C:comp></C:comp></C:calendar-data>"
                    "</D:prop>")}));
  // By position: name, all properties, property names, all components, components. VCALENDAR asks
  // for VERSION alone, and the VEVENT inside it for all of its properties but no components of its
  // own.
  CalendarCompRequest want{
      "VCALENDAR", false, {"VERSION"}, false, {CalendarCompRequest{"VEVENT", true, {}, false, {}}}};
  EXPECT_EQ(store->GetRequests().back(), want);
}

TEST_F(CalDAVTest, SchedulingPost) {
  std::string fb =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\nMETHOD:REQUEST\r\n"
      "BEGIN:VFREEBUSY\r\nUID:fb1\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240101T000000Z\r\n"
      "DTEND:20240108T000000Z\r\nORGANIZER:mailto:u@example.org\r\n"
      "ATTENDEE:mailto:o@example.org\r\nEND:VFREEBUSY\r\nEND:VCALENDAR\r\n";
  // The target is no outbox on purpose: the handler treats a POST as a scheduling request whatever
  // its path.
  auto res =
      Serve({"POST", kHome + "anything", {{"Content-Type", "text/calendar; charset=utf-8"}}, fb});
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  EXPECT_EQ(res[http::field::content_type], "text/xml; charset=\"utf-8\"");
  auto root = internal::ReadXML(res.body());
  ASSERT_TRUE(root) << res.body();
  ScheduleResponse sr;
  // Decodes with the same type the handler encodes, so the check covers the fields and not the
  // exact XML text.
  ASSERT_FALSE(internal::DecodeElement(*root, sr)) << res.body();
  // The recipient is the attendee of the request, not its organizer, with "mailto:" in front of
  // the address.
  EXPECT_EQ(sr.Response.Recipient.Href.Value, "mailto:o@example.org");
  EXPECT_EQ(sr.Response.RequestStatus, "2.0;Success");
  // Parsing the calendar text again shows that it came through the XML encoding unharmed.
  auto reply = ical::Read(sr.Response.CalendarData);
  ASSERT_TRUE(reply) << sr.Response.CalendarData;
  // The request said METHOD:REQUEST, so REPLY shows that this is the store's answer and not an
  // echo of the request.
  EXPECT_EQ(reply->First("METHOD")->Value, "REPLY");
}

}  // namespace
}  // namespace orvo::engines::web::dav::webdav::caldav
