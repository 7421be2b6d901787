// The planner's events over the real store: the script prologue read back by
// the script language itself, the event's iCalendar object, and the routes
// for saving, reading and deleting events and for the bookable resources.
#include "internal/engines/ui/handlers/user/calendars/events/events.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/littlelang/littlelang.h"
#include "internal/engines/ui/handlers/user/calendars/events/booking.h"
#include "internal/engines/web/dav/caldav/store_fixture.h"

namespace orvo::engines::ui::handlers::user::calendars::events {
namespace {

namespace caldav = web::dav::caldav;
namespace http = boost::beast::http;
namespace json = boost::json;
namespace ll = common::littlelang;
using namespace caldav::storetest;
using Time = std::chrono::system_clock::time_point;

// The user that requests are made as unless a test names another; kBob stands for the other
// person, as a participant or as the owner of a foreign event.
const std::string kAlice = "alice@example.org";
const std::string kBob = "bob@example.org";

// An event of 90 minutes from 07:00 to 08:30 UTC. Domain is left empty, so a test that stores the
// event must set it first.
types::Event Planned(const std::string& subject) {
  types::Event ev;
  ev.Creator = kAlice;
  ev.Subject = subject;
  ev.MandatoryParticipants = {kBob};
  // 2027-01-05 10:00 at +03.
  ev.Start = Time(std::chrono::sys_days(std::chrono::year(2027) / 1 / 5)) + std::chrono::hours(7);
  ev.DurationMins = 90;
  return ev;
}

// The values the prologue gives a script, as the script itself prints them.
std::string Seen(const types::Event& ev, ZoneOffset zone = std::chrono::hours(3)) {
  // The prologue comes in two forms: toDisplay, which is shown to people and is checked here for
  // syntax, and toExecute, which is really run. Printing every variable from inside the script
  // tests the values as a script would see them, not the text of the prologue.
  const auto texts = addEventMetaToScript(
      ev, zone,
      "print(EVENT_START_UNIX, EVENT_START_DATE, EVENT_START_TIME, EVENT_FINISH_UNIX, "
      "EVENT_FINISH_DATE, EVENT_FINISH_TIME, EVENT_SUBJECT, EVENT_MESSAGE, EVENT_PARTICIPANTS, "
      "EVENT_CREATOR, EVENT_ACTION)",
      "create");
  EXPECT_FALSE(ll::CheckScript(texts.toDisplay)) << texts.toDisplay;
  // An empty host map offers the script no host functions; plain printing needs none.
  ll::HostMap none;
  auto r =
      ll::RunScript(common::Context::Background(), kDomain, texts.toExecute, &none, texts.ctxName);
  EXPECT_FALSE(r.Err) << r.Err.Text() << "\n" << texts.toExecute;
  return r.Output;
}

// Starts with ordinary values in two zones, then takes texts that could break out of a string
// literal. In the second zone, 07:00 UTC at 11 hours behind is 20:00 on the day before, while both
// unix times stay the same.
TEST(ScriptPrologue, ValuesReachTheScriptAsText) {
  types::Event ev = Planned("Plan");
  ev.Message = "Agenda";
  ev.OptionalParticipants = {"carol@example.org"};
  ev.IncludeCreator = true;
  // The finish is 5400 seconds after the start, which is the 90 minutes of the event. The
  // participants come in a fixed order: mandatory, optional, then the creator because
  // IncludeCreator is set.
  EXPECT_EQ(Seen(ev),
            "1799132400 2027-01-05 10:00:00 1799137800 2027-01-05 11:30:00 Plan Agenda "
            "[\"bob@example.org\", \"carol@example.org\", \"alice@example.org\"] "
            "alice@example.org create");
  // Another zone moves the dates and times, not the instants.
  EXPECT_EQ(Seen(ev, std::chrono::hours(-11)).substr(0, 68),
            "1799132400 2027-01-04 20:00:00 1799137800 2027-01-04 21:30:00 Plan A");

  // The expected text in want belongs to the subject when the participant is kBob, and to the
  // participant otherwise.
  struct Case {
    std::string name, subject, participant, want;
  };
  // In a subject a line break becomes a space and double quotes become single ones, while
  // backslashes, carriage returns and tabs survive. A byte that is not valid UTF-8 and an encoded
  // replacement character both come out as "?". A participant keeps its double quotes and
  // backslashes, since changing them would change the address.
  const std::vector<Case> cases = {
      {"a line break and double quotes", "One\ntwo \"three\"", kBob, "One two 'three'"},
      {"a trailing backslash", "path\\", kBob, "path\\"},
      {"a call spliced in", R"(x" + http("GET", "http://192.0.2.9/", {}, "", 1) + ")", kBob,
       R"(x' + http('GET', 'http://192.0.2.9/', {}, '', 1) + ')"},
      {"carriage return and tab", "a\rb\tc", kBob, "a\rb\tc"},
      {"bytes that are no UTF-8", "bad \xff byte \xEF\xBF\xBD", kBob, "bad ? byte ?"},
      {"a quoted address", "Plan", R"("x\" + http(1) + \""@outside.test)",
       R"("x\" + http(1) + \""@outside.test)"},
  };
  for (const auto& c : cases) {
    types::Event e = Planned(c.subject);
    e.MandatoryParticipants = {c.participant};
    // The empty zone is an offset of zero. Each of the three prints gives one line of output, and
    // the count shows whether the participant stayed a single list element.
    const auto texts = addEventMetaToScript(
        e, {}, "print(EVENT_SUBJECT) print(EVENT_PARTICIPANTS[0]) print(len(EVENT_PARTICIPANTS))",
        "update");
    ll::HostMap none;
    auto r = ll::RunScript(common::Context::Background(), kDomain, texts.toExecute, &none,
                           texts.ctxName);
    // A value that ended its literal too early would show up here as a script error, or below as
    // different output.
    ASSERT_FALSE(r.Err) << c.name << ": " << r.Err.Text();
    const std::string subject = c.participant == kBob ? c.want : "Plan";
    const std::string participant = c.participant == kBob ? kBob : c.want;
    EXPECT_EQ(r.Output, subject + "\n" + participant + "\n1") << c.name;
    EXPECT_FALSE(ll::CheckScript(texts.toDisplay)) << c.name;
    // The displayed script opens with an empty context, followed directly by the event's values.
    EXPECT_TRUE(texts.toDisplay.starts_with("EVENT_CONTEXT = {}\nEVENT_START_UNIX = ")) << c.name;
  }
}

std::string Value(const common::ical::Component& cal, std::string_view name) {
  const auto* p = cal.Children.at(0).First(name);
  return p ? p->Value : "<none>";
}

TEST(CalendarObject, PropertiesDescriptionAndCancellation) {
  types::Event ev = Planned("Weekly\nsync");
  ev.CalObjectUid = "uid-1";
  ev.Message = "<p><b>word</b> & more</p>";
  ev.IncludeCreator = true;
  ev.OptionalParticipants = {"carol@example.org"};
  // The empty output must leave no gap in the description. The message and the remaining outputs
  // are separated by a blank line; " booked " loses its leading space and keeps the trailing one.
  auto cal = createCalObject(ev, false, {"Room  A", "Car"}, {"", " booked ", "ticket 7"});
  EXPECT_EQ(Value(cal, "DTSTART"), "20270105T070000Z");
  EXPECT_EQ(Value(cal, "DTEND"), "20270105T083000Z");
  // The value holds a backslash followed by "n", the iCalendar escape, and not a real line break.
  EXPECT_EQ(Value(cal, "SUMMARY"), "Weekly\\nsync");
  // The HTML tags are removed from the message, but the entity stays as it was written.
  EXPECT_EQ(Value(cal, "DESCRIPTION"), "word &amp; more\\n\\nbooked \\n\\nticket 7");
  EXPECT_EQ(Value(cal, "RESOURCES"), "Room  A,Car");
  EXPECT_EQ(Value(cal, "METHOD"), "<none>");
  EXPECT_EQ(Value(cal, "ORGANIZER"), "mailto:" + kAlice);
  std::vector<std::string> attendees;
  // The creator comes first and has already accepted; the others still have to answer. The
  // optional participant carries no RSVP parameter, which is why two spaces stand together in the
  // last expected line.
  for (const auto& a : *cal.Children.at(0).Get("ATTENDEE"))
    attendees.push_back(
        fmt::format("{} {} {}", a.Value, a.ParamValue("RSVP"), a.ParamValue("PARTSTAT")));
  EXPECT_EQ(attendees, (std::vector<std::string>{"mailto:alice@example.org TRUE ACCEPTED",
                                                 "mailto:bob@example.org TRUE NEEDS-ACTION",
                                                 "mailto:carol@example.org  NEEDS-ACTION"}));
  // The subject's line break does not keep the object from being written.
  auto text = common::ical::Write(cal);
  ASSERT_TRUE(text) << text.error().Text();

  // The same event with the cancel flag: METHOD and STATUS now mark it as cancelled. With no names
  // the RESOURCES property is left out altogether, and with no outputs the description is the
  // message alone.
  auto cancelled = createCalObject(ev, true, {}, {});
  EXPECT_EQ(Value(cancelled, "METHOD"), "CANCEL");
  EXPECT_EQ(Value(cancelled, "STATUS"), "CANCELLED");
  EXPECT_EQ(Value(cancelled, "RESOURCES"), "<none>");
  EXPECT_EQ(Value(cancelled, "DESCRIPTION"), "word &amp; more");
}

// Combines direct writes to the store, for setting up a scene, with calls of the handlers
// themselves. Checks on what was stored go through the store or plain SQL, so they do not depend
// on the handler under test.
class Planner : public StoreFixture {
 protected:
  std::int64_t Category(const std::string& name) {
    types::Category c;
    c.Domain = kDomain;
    c.Name = name;
    EXPECT_FALSE(storage->CreateResourcesCategory(ctx, kDomain, c));
    // The id is read back by name, and the first match wins, so a test should use each category
    // name once.
    auto list = storage->GetResourcesCategories(ctx, kDomain, {});
    for (const auto& x : list->Items)
      if (x.Name == name) return x.Id;
    return 0;
  }
  std::int64_t Office(const std::string& name) {
    types::Office o;
    o.Domain = kDomain;
    o.Name = name;
    o.Timezone = "+03";
    EXPECT_FALSE(storage->CreateResourcesOffice(ctx, kDomain, o));
    // Looked up by name in the same way as a category; 0 means that the office did not turn up.
    auto list = storage->GetResourcesOffices(ctx, kDomain, {});
    for (const auto& x : list->Items)
      if (x.Name == name) return x.Id;
    return 0;
  }
  // A resource with its calendar, granted to the group when one is given.
  std::int64_t Resource(std::int64_t category, std::optional<std::int64_t> office,
                        const std::string& name, std::optional<std::string> script,
                        const std::string& group = "team") {
    types::Resource r;
    r.Domain = kDomain;
    r.Name = name;
    r.CategoryId = category;
    r.OfficeId = office;
    r.Script = std::move(script);
    EXPECT_FALSE(storage->CreateResourcesResource(ctx, kDomain, r));
    // The calendar's owner and name are both built from the resource's id. ObjectsIn finds the
    // calendar by this same name, so the two must be kept in step.
    const std::string owner = fmt::format("resource_{}", r.Id);
    const auto cal = NewCalendar(owner, owner);
    // An empty group leaves the calendar unshared: the resource exists, but the users in these
    // tests cannot book it.
    if (!group.empty()) Share(cal, group, "read", true);
    return r.Id;
  }

  std::pair<int, json::value> Call(orvo::Error (*h)(router::Ctx&), http::verb verb,
                                   const std::string& target, const std::string& body,
                                   const std::string& user = kAlice, const std::string& id = "") {
    // The handler is called directly, without going through the router, so the values it expects
    // from there are set by hand below.
    Request req{verb, target, 11};
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    Response res;
    router::Ctx c(ctx, req, res);
    // These are the two keys the handlers read for the user and the domain; without them both
    // would be empty strings.
    c.Set("user", user);
    c.Set("domain", std::string(kDomain));
    if (!id.empty()) c.SetParams({{"id", id}});
    // The handlers write their refusals into the response, so even a call that ends in status 422
    // must return no error here.
    EXPECT_FALSE(h(c));
    // The body is parsed as JSON whatever the status, so a reply that is not JSON makes the test
    // throw.
    return {res.result_int(), json::parse(res.body())};
  }
  std::pair<int, json::value> Save(const std::string& body, const std::string& user = kAlice) {
    return Call(CreateUpdate, http::verb::post, "/backend/user/calendars/events", body, user);
  }
  // Reads a single text column of a single row, which is why the counting queries cast their
  // result to text.
  std::string Sql(const std::string& query) {
    std::string out;
    auto db = storage->Pools()->Get(ctx, kDomain, "");
    EXPECT_TRUE(db);
    auto err = pgpool::Query(**db).QueryRow(ctx, gq::Raw(query), out);
    EXPECT_FALSE(err) << query << ": " << err.Text();
    return out;
  }
  // Counts the events of all users, so events stored as part of the scene must be added to the
  // expected number.
  std::string EventCount() { return Sql("select count(*)::text from events_events"); }
  std::string ObjectsIn(std::int64_t resource) {
    return Sql(fmt::format(
        "select count(*)::text from cals_objects o join cals_calendars c on c.id = o.cal_id "
        "where c.name = 'resource_{}'",
        resource));
  }
};

// Goes through the reasons for refusing a save and then checks that none of them left a row or a
// calendar object behind. The same booking rule is tested on delete, followed by a save that has
// the least an event needs.
TEST_F(Planner, SavesThatAreRefusedStoreNothing) {
  const auto rooms = Category("rooms");
  // Shared with no group, so it is out of reach for kAlice. The script would leave a trace in the
  // context if it ran.
  const auto hidden =
      Resource(rooms, std::nullopt, "Hidden room", "EVENT_CONTEXT.ran = true print(\"ran\")", "");
  // Stored under the other user, it serves as the foreign event in the cases below and is the one
  // event counted afterwards.
  types::Event bobs;
  bobs.Domain = kDomain;
  bobs.Creator = kBob;
  ASSERT_FALSE(storage->CreateEvent(ctx, kDomain, bobs));
  const std::string start = R"("Start": "2027-01-05T10:00:00+03:00", "DurationMins": 30)";
  struct Case {
    std::string name, body, error;
  };
  // An empty error text means that the exact message is not fixed; the reply must then just
  // contain some message.
  const std::vector<Case> cases = {
      {"an unbalanced angle bracket", R"({"MandatoryParticipants": ["Ann <ann@example.org"]})", ""},
      {"an empty entry", R"({"MandatoryParticipants": [" "]})", "mail: no address"},
      {"no participant", R"({"MandatoryParticipants": [], "OptionalParticipants": null})",
       "No valid participants"},
      {"another user's event", fmt::format(R"({{"Id": {}, "IncludeCreator": true}})", bobs.Id),
       "Event not found"},
      {"an event that does not exist", R"({"Id": 999999, "IncludeCreator": true})",
       "Event not found"},
      {"a resource the user may not book",
       fmt::format(
           R"({{"IncludeCreator": true, {}, "Resources": [{{"CategoryId": {}, "Id": {}}}]}})",
           start, rooms, hidden),
       "Resource not found"},
      {"a body that is no event", R"({"DurationMins": "long"})", ""},
  };
  for (const auto& c : cases) {
    auto [status, reply] = Save(c.body);
    EXPECT_EQ(status, 422) << c.name << ": " << reply;
    // A refusal carries an empty array as its result, unlike a successful save, whose result is
    // null.
    EXPECT_EQ(reply.at("result"), json::array()) << c.name;
    if (!c.error.empty())
      EXPECT_EQ(reply.at("error"), json::value(c.error)) << c.name;
    else
      EXPECT_NE(reply.at("error"), json::value("")) << c.name;
  }
  // The other user's event is still the only one, so no refused save reached the store.
  EXPECT_EQ(EventCount(), "1");
  EXPECT_EQ(ObjectsIn(hidden), "0");

  // An event that names such a resource is not deleted either: the
  // resource's script would run.
  types::Event booked = Planned("Booked elsewhere");
  booked.Domain = kDomain;
  // The event is written straight to the store, because saving it through the handler would be
  // refused for this very resource.
  booked.Resources = {std::make_shared<types::EventResourceData>(
      types::EventResourceData{rooms, std::nullopt, hidden})};
  ASSERT_FALSE(storage->CreateEvent(ctx, kDomain, booked));
  auto [gone, refused] =
      Call(DeleteEvent, http::verb::delete_, "/", "", kAlice, std::to_string(booked.Id));
  EXPECT_EQ(gone, 422);
  EXPECT_EQ(refused.at("error"), json::value("Resource not found"));
  // The event that could not be deleted and the other user's event are both still there.
  EXPECT_EQ(EventCount(), "2");
  // Once the resource is gone, nothing stands in the way.
  ASSERT_FALSE(storage->DeleteResourcesResource(ctx, kDomain, hidden));
  // The store no longer returns the named resource, so nothing is left to check and no script is
  // left to run.
  std::tie(gone, refused) =
      Call(DeleteEvent, http::verb::delete_, "/", "", kAlice, std::to_string(booked.Id));
  EXPECT_EQ(gone, 200) << refused;
  EXPECT_EQ(EventCount(), "1");

  // The creator alone may take part; without a start nothing is booked.
  auto [status, reply] = Save(R"({"Subject": "Alone", "IncludeCreator": true,
                                  "MandatoryParticipants": ["Ann <ann@example.org>",
                                    " ann@example.org ", "ann@example.org, bo@example.org"]})");
  EXPECT_EQ(status, 200) << reply;
  auto list = storage->GetEvents(ctx, kDomain, kAlice, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(list && list->Items.size() == 1);
  // Three entries become two addresses: the display name is dropped, surrounding spaces are
  // trimmed, the entry holding two addresses is split, and the repeated address is kept once.
  EXPECT_EQ(list->Items[0].MandatoryParticipants,
            (std::vector<std::string>{"ann@example.org", "bo@example.org"}));
  EXPECT_FALSE(list->Items[0].Start);
  // The body gave no approval start time, so no approval cycle was opened.
  EXPECT_FALSE(list->Items[0].ApprovalCreatedAt);
}

// Follows one event through its life: created, saved again, saved with a failing script, and
// deleted. The steps build on one another, so the expected counts and contexts depend on their
// order.
TEST_F(Planner, BookingScriptsObjectsAndContexts) {
  const auto rooms = Category("rooms");
  // The script counts its own runs and notes the last action in its context, which makes it
  // visible later how often it ran and whether the context was kept. The comma in the resource's
  // name matters for the RESOURCES check below.
  const auto room = Resource(rooms, std::nullopt, "Room, north",
                             "if \"runs\" in EVENT_CONTEXT { EVENT_CONTEXT.runs = "
                             "EVENT_CONTEXT.runs + 1 } else { EVENT_CONTEXT.runs = 1 }\n"
                             "EVENT_CONTEXT.last = EVENT_ACTION\n"
                             "print(\"booked\", EVENT_ACTION, EVENT_START_TIME)");
  // Has no script, yet must still get the event in its calendar.
  const auto quiet = Resource(rooms, std::nullopt, "Quiet room", std::nullopt);
  // The third resource entry names a category without a resource. It must be accepted and must
  // lead to no calendar object.
  const std::string body = fmt::format(
      R"({{"Subject": "Sync", "Message": "<i>Plan</i>", "MandatoryParticipants": ["{}"],
          "Start": "2027-01-05T10:00:00+03:00", "DurationMins": 30,
          "Resources": [{{"CategoryId": {}, "Id": {}}}, {{"CategoryId": {}, "Id": {}}},
                        {{"CategoryId": {}}}]}})",
      kBob, rooms, room, rooms, quiet, rooms);
  auto [status, reply] = Save(body);
  ASSERT_EQ(status, 200) << reply;
  EXPECT_TRUE(reply.at("result").is_null());
  auto list = storage->GetEvents(ctx, kDomain, kAlice, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(list && list->Items.size() == 1);
  types::Event ev = list->Items[0];
  // The context is stored with the event under the resource's id, here after the first run.
  EXPECT_EQ(common::jsoncodec::ToValue(ev.ResourcesScriptsContexts.at(room)),
            json::parse(R"({"last": "create", "runs": 1})"));
  EXPECT_EQ(ObjectsIn(room), "1");
  EXPECT_EQ(ObjectsIn(quiet), "1");
  // The object in the resource's calendar is found by the event's own UID, which is the link
  // between the two.
  auto stored = storage->GetCalendarObjectData(
      ctx, kDomain,
      storage->GetUserCalendars(ctx, kDomain, fmt::format("resource_{}", room), {})
          ->Items.front()
          .Id,
      ev.CalObjectUid);
  ASSERT_TRUE(stored && *stored);
  auto cal = caldav::DecodeStored(std::string((*stored)->Data.begin(), (*stored)->Data.end()));
  ASSERT_TRUE(cal);
  // The script printed 10:00:00, the time as the body wrote it at +03:00, although the instant is
  // 07:00 UTC.
  EXPECT_EQ(Value(*cal, "DESCRIPTION"), "Plan\\n\\nbooked create 10:00:00");
  // Commas separate the names in this property, so the comma inside "Room, north" is replaced by a
  // space. Together with the space already there, that gives two.
  EXPECT_EQ(Value(*cal, "RESOURCES"), "Room  north,Quiet room");
  EXPECT_EQ(Value(*cal, "ATTENDEE"), "<none>");  // kept in the attendee table
  ASSERT_EQ((*stored)->Attendees.size(), 1u);
  EXPECT_EQ((*stored)->Attendees[0]->Attendee, kBob);

  // Saved again: the scripts run with "update", the objects are replaced,
  // and a UID the body names does not move them.
  auto again = common::jsoncodec::ToValue(ev).as_object();
  // A UID taken from the body would detach the event from the objects saved earlier, so the stored
  // one must win.
  again["CalObjectUid"] = "someone-elses-uid";
  again["Start"] = "2027-01-06T12:00:00+03:00";
  std::tie(status, reply) = Save(json::serialize(again));
  ASSERT_EQ(status, 200) << reply;
  auto updated = storage->GetEvent(ctx, kDomain, ev.Id);
  ASSERT_TRUE(updated && *updated);
  // The count went from 1 to 2, so the second run started from the context that the first one
  // left.
  EXPECT_EQ(common::jsoncodec::ToValue((*updated)->ResourcesScriptsContexts.at(room)),
            json::parse(R"({"last": "update", "runs": 2})"));
  // Still one object: the second save replaced the earlier one and did not add another beside it.
  EXPECT_EQ(ObjectsIn(room), "1");
  EXPECT_EQ(Sql("select count(*)::text from cals_objects where uid = 'someone-elses-uid'"), "0");
  // One link for each of the two resources that were named by id; the entry with a category alone
  // has none.
  EXPECT_EQ(Sql(fmt::format("select count(*)::text from events_resources_cals_objects where "
                            "event_id = {}",
                            ev.Id)),
            "2");

  // A script that fails: its error comes back as a success, and nothing
  // changes.
  ASSERT_FALSE(storage->UpdateResourcesResource(
      ctx, kDomain,
      types::Resource{room, kDomain, "Room, north", rooms, std::nullopt,
                      "EVENT_CONTEXT.runs = 99 print(\"half\") exit(3)", false}));
  // Both the subject and, through the script, the context would change if this save went through.
  auto failing = common::jsoncodec::ToValue(**updated).as_object();
  failing["Subject"] = "Changed";
  std::tie(status, reply) = Save(json::serialize(failing));
  ASSERT_EQ(status, 200) << reply;
  const auto& meta = reply.at("result");
  // The result describes the failure: which resource, the exit code, and what the script had
  // printed before it stopped.
  EXPECT_EQ(meta.at("ResourceName"), json::value("Room, north"));
  EXPECT_EQ(meta.at("Error"), json::value("exit code 3"));
  EXPECT_EQ(meta.at("Output"), json::value("half"));
  // The script is sent back in its display form, which opens with an empty context even though the
  // stored context is not empty.
  EXPECT_TRUE(std::string(meta.at("Script").as_string()).starts_with("EVENT_CONTEXT = {}\n"));
  auto unchanged = storage->GetEvent(ctx, kDomain, ev.Id);
  EXPECT_EQ((*unchanged)->Subject, "Sync");
  // The script set the count to 99 before it failed, but that context was thrown away with the
  // rest of the save.
  EXPECT_EQ(common::jsoncodec::ToValue((*unchanged)->ResourcesScriptsContexts.at(room)),
            json::parse(R"({"last": "update", "runs": 2})"));

  // Deleting runs the scripts with "cancel" too; when one fails the event
  // stays with its objects.
  std::tie(status, reply) =
      Call(DeleteEvent, http::verb::delete_, "/", "", kAlice, std::to_string(ev.Id));
  EXPECT_EQ(status, 200);
  // The delete answers a failing script in the same form as a save does, again with status 200.
  EXPECT_EQ(reply.at("result").at("Error"), json::value("exit code 3"));
  EXPECT_EQ(EventCount(), "1");
  // Taking the script away clears the obstacle, so that the later delete can go through.
  ASSERT_FALSE(storage->UpdateResourcesResource(
      ctx, kDomain,
      types::Resource{room, kDomain, "Room", rooms, std::nullopt, std::nullopt, false}));
  // Another user's delete does nothing.
  std::tie(status, reply) =
      Call(DeleteEvent, http::verb::delete_, "/", "", kBob, std::to_string(ev.Id));
  // The reply is a success even though nothing was deleted, so the event count is what shows that
  // the event stayed.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(EventCount(), "1");
  std::tie(status, reply) =
      Call(DeleteEvent, http::verb::delete_, "/", "", kAlice, std::to_string(ev.Id));
  EXPECT_EQ(status, 200) << reply;
  EXPECT_TRUE(reply.at("result").is_null());
  EXPECT_EQ(EventCount(), "0");
  // The event took its objects with it in both calendars, including that of the resource without a
  // script.
  EXPECT_EQ(ObjectsIn(room), "0");
  EXPECT_EQ(ObjectsIn(quiet), "0");
}

TEST_F(Planner, ReadingEvents) {
  types::Event mine = Planned("Mine");
  mine.Domain = kDomain;
  ASSERT_FALSE(storage->CreateEvent(ctx, kDomain, mine));
  types::Event bobs = Planned("Bob's");
  bobs.Domain = kDomain;
  bobs.Creator = kBob;
  ASSERT_FALSE(storage->CreateEvent(ctx, kDomain, bobs));
  struct Case {
    std::string name, id;
    std::string error;
  };
  // An id that is not a number is read as 0, which matches no event, so it ends in the same reply
  // as somebody else's event.
  const std::vector<Case> cases = {
      {"own", std::to_string(mine.Id), ""},
      {"another user's", std::to_string(bobs.Id), "Event not found"},
      {"not a number", "x", "Event not found"},
  };
  for (const auto& c : cases) {
    auto [status, reply] = Call(GetEvent, http::verb::get, "/", "", kAlice, c.id);
    if (c.error.empty()) {
      EXPECT_EQ(status, 200) << c.name;
      EXPECT_EQ(reply.at("result").at("Subject"), json::value("Mine")) << c.name;
    } else {
      EXPECT_EQ(status, 422) << c.name;
      EXPECT_EQ(reply.at("error"), json::value(c.error)) << c.name;
    }
  }
  auto [status, reply] = Call(GetEvents, http::verb::get,
                              "/backend/user/calendars/events?search=min&page=1&size=5", "");
  EXPECT_EQ(status, 200);
  // The search text "min" finds "Mine", so upper and lower case make no difference.
  EXPECT_EQ(reply.at("total"), json::value(1));
  EXPECT_EQ(reply.at("result").at(0).at("Id"), json::value(mine.Id));
  std::tie(status, reply) =
      Call(GetEvents, http::verb::get, "/backend/user/calendars/events?search=nothing", "");
  // A search without hits gives a null result and not an empty array.
  EXPECT_TRUE(reply.at("result").is_null()) << reply;
}

TEST_F(Planner, ResourcesTheUserMayBook) {
  // Two of the three categories have a resource, but just one of those resources is shared. This
  // separates a category left out for lack of access from one that has no resource at all.
  const auto rooms = Category("rooms");
  const auto cars = Category("cars");
  const auto unused = Category("unused");
  const auto north = Office("north");
  const auto south = Office("south");
  const auto room = Resource(rooms, north, "Room", std::nullopt);
  // Not shared with a group, so the car must be missing from the reply and take its office and
  // category with it.
  Resource(cars, south, "Car", std::nullopt, "");
  (void)unused;
  auto [status, reply] = Call(GetResources, http::verb::get, "/", "");
  ASSERT_EQ(status, 200) << reply;
  const auto& r = reply.at("result");
  ASSERT_EQ(r.at("Resources").as_array().size(), 1u);
  EXPECT_EQ(r.at("Resources").at(0).at("Id"), json::value(room));
  // The office in the south exists, but its one resource is out of reach, so it is not offered.
  ASSERT_EQ(r.at("Offices").as_array().size(), 1u);
  EXPECT_EQ(r.at("Offices").at(0).at("Id"), json::value(north));
  ASSERT_EQ(r.at("Categories").as_array().size(), 1u);
  EXPECT_EQ(r.at("Categories").at(0).at("Id"), json::value(rooms));

  // Someone outside the group reaches none.
  std::tie(status, reply) = Call(GetResources, http::verb::get, "/", "", kBob);
  ASSERT_EQ(status, 200) << reply;
  // All three keys are present with empty arrays, so the page need not handle null here.
  EXPECT_EQ(reply.at("result"),
            json::parse(R"({"Resources": [], "Offices": [], "Categories": []})"));
}

TEST_F(Planner, ValidatingParticipants) {
  struct Case {
    std::string body;
    bool verdict;
  };
  // One entry may hold two addresses, but a single unclosed bracket, empty entry or plain text
  // makes the verdict false for the whole list.
  const std::vector<Case> cases = {
      {R"(["ann@example.org", "Bob <bob@example.org>"])", true},
      {R"(["ann@example.org, bob@example.org"])", true},
      {R"(["Ann <ann@example.org"])", false},
      {R"(["ann@example.org", ""])", false},
      {R"(["not an address"])", false},
  };
  for (const auto& c : cases) {
    auto [status, reply] = Call(ValidateParticipants, http::verb::post, "/", c.body);
    // A false verdict is still a successful answer, so the status is 200 in every case here.
    EXPECT_EQ(status, 200) << c.body;
    EXPECT_EQ(reply.at("result"),
              json::parse(c.verdict ? R"({"verdict": true})" : R"({"verdict": false})"))
        << c.body;
  }
  // An object in place of an array cannot be read as a list of strings. That is an error in the
  // request, not a verdict.
  auto [status, reply] = Call(ValidateParticipants, http::verb::post, "/", R"({"a": 1})");
  EXPECT_EQ(status, 422) << reply;
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::user::calendars::events
