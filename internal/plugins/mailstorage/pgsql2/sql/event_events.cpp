/*
 * Stores calendar events, the calendar objects tied to their resources and the answers of external
 * participants. Functions here build one SQL statement with its values and hand it to the gw
 * helpers; event and approval rows come back through ScanEvent and ScanApproval, which read
 * columns by position. Participants, resources and script contexts are kept as JSON text. An
 * approval cycle spans several calls: the event is saved with an approval_created_at, participant
 * rows are created and later updated with answers, and GetReadyApprovalEvents closes the cycle and
 * reports it.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/event_events.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <ctime>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_paging.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_statements.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace jsoncodec = common::jsoncodec;
using common::Context;

namespace {

// ScanEvent reads these by position, so a column added or moved here must be added or moved there
// as well. The insert and the update keep column lists of their own.
constexpr const char* kEventColumns =
    "id,domain, creator, subject, message, mandatory_participants, optional_participants, "
    "duration_mins, start, status, include_creator, resources, cal_object_uid, "
    "approval_duration_mins, approval_start_time, approval_search_depth, approval_created_at, "
    "resources_scripts_contexts";

// Closes the approval cycles that are over: their time is up or every
// external participant has answered.
constexpr const char* kReadyApprovals =
    "\nwith events as (select id,\n                       now() > approval_created_at + "
    "approval_duration_mins * interval '1 minute' as by_time,\n                       "
    "approval_duration_mins\n                from events_events\n                where "
    "approval_created_at is not null for update),\n     participants as (select email, "
    "timezone != '' as has_data, event_id\n                      from "
    "events_external_approval_data\n                      where event_id in (select id "
    "from events)),\n     events_with_data as (select distinct event_id\n                  "
    "        from participants\n                          where event_id not in (select "
    "event_id from participants where has_data = false)),\n     filtered_events as (select "
    "e.id, by_time, array_agg(email) as emails, array_agg(has_data) as has_datas\n         "
    "                from events e\n                                  left join "
    "participants p on e.id = p.event_id\n                                  left join "
    "events_with_data ed on e.id = ed.event_id\n                         group by e.id, "
    "by_time, ed.event_id\n                         having by_time = true\n               "
    "              or ed.event_id is not null)\n\nupdate events_events ee\nset "
    "approval_created_at = null\nfrom filtered_events fe\nwhere ee.id = fe.id\nreturning "
    "fe.id, fe.by_time, emails, has_datas\n\t";

// Called in the middle of an argument list, where an error cannot be returned, so a failed
// serialization is carried inside the value as an invalid one.
gq::Value ContextsJson(const types::ResourcesScriptsContexts& c) {
  auto text = jsoncodec::Serialize(c.ToJson());
  if (!text) return gq::Value::Invalid(text.error());
  return gq::Value(std::move(*text));
}

// One row of kEventColumns, the total in front when total is given.
orvo::Error ScanEvent(pgpool::Rows& rows, types::Event& e, std::int64_t* total) {
  // The JSON columns are read as text first and decoded once the row is scanned. An error in a
  // later decode leaves e partly filled.
  std::string mandatory, optional, resources, contexts;
  if (auto err =
          gw::ScanRow(rows, total, e.Id, e.Domain, e.Creator, e.Subject, e.Message, mandatory,
                      optional, e.DurationMins, e.Start, e.Status, e.IncludeCreator, resources,
                      e.CalObjectUid, e.ApprovalDurationMins, e.ApprovalStartTime,
                      e.ApprovalSearchDepth, e.ApprovalCreatedAt, contexts))
    return err;
  if (auto x = jsoncodec::Unmarshal(mandatory, e.MandatoryParticipants)) return x;
  if (auto x = jsoncodec::Unmarshal(optional, e.OptionalParticipants)) return x;
  if (auto x = jsoncodec::Unmarshal(resources, e.Resources)) return x;
  // The contexts are parsed and then read by their own FromJson, the counterpart of ToJson in
  // ContextsJson.
  auto parsed = jsoncodec::Parse(contexts);
  if (!parsed) return parsed.error();
  return e.ResourcesScriptsContexts.FromJson(*parsed);
}

// Both approval selects below list their columns in this order: token, domain, event_id, email,
// timezone, ft_data, decline. Changing one means changing all three places.
orvo::Error ScanApproval(pgpool::Rows& rows, types::EventExternalApprovalData& a) {
  std::string ft;
  if (auto e = rows.Scan(a.Token, a.Domain, a.EventId, a.Email, a.Timezone, ft, a.Decline))
    return e;
  return jsoncodec::Unmarshal(ft, a.FtData);
}

// RFC 3339 in UTC to the second.
std::string SecondsText(EventTime t) {
  // Floor rounds down before 1970 too: half a second before the epoch becomes
  // 1969-12-31T23:59:59Z, where a plain cast would give 1970-01-01T00:00:00Z.
  std::time_t s = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&s, &tm);
  // A four-digit year needs 20 characters and the closing zero.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of text and the closing zero.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

}  // namespace

// There are three outcomes: a failure, a successful result holding a null pointer when no event
// has the id, or the event. Callers have to test the result and then the pointer.
orvo::Result<std::shared_ptr<types::Event>> GetEvent(const Context& ctx, pool::Pool& p,
                                                     const std::string& domain, std::int64_t id) {
  auto event = gw::FirstRow<types::Event>(
      ctx, p, domain,
      gq::Raw(fmt::format("select {} from events_events where id = $1 ", kEventColumns), id),
      [](pgpool::Rows& rows, types::Event& e) { return ScanEvent(rows, e, nullptr); });
  if (!event) return trace::Failure(event);
  if (!*event) return std::shared_ptr<types::Event>();
  return std::make_shared<types::Event>(std::move(**event));
}

orvo::Result<Page<types::Event>> GetEvents(const Context& ctx, pool::Pool& p,
                                           const std::string& domain, const std::string& creator,
                                           std::optional<EventTime> from,
                                           std::optional<EventTime> to,
                                           const types::Pagination& pagi) {
  // Domain and creator are fixed as $1 and $2 in the text below, so further values may only be
  // appended.
  std::vector<gq::Value> args{domain, creator};
  std::string conds;
  if (!pagi.Search.empty()) {
    args.emplace_back(gw::SearchPattern(pagi.Search));
    // The pattern is already in args, so the size is its own number: $3.
    conds += fmt::format(" and subject ilike ${}", args.size());
  }
  // The times are parsed values written by us, never text from outside.
  if (from)
    conds += fmt::format(" and (start >= '{}'::timestamptz or start is null)", SecondsText(*from));
  // A day is added so that a bound given as midnight takes in that whole day: for May 10 at 00:00
  // UTC, starts up to and including May 11 at 00:00 pass. Events without a start pass both bounds.
  if (to)
    conds += fmt::format(" and (start <= '{}'::timestamptz or start is null)",
                         SecondsText(*to + std::chrono::hours(24)));
  // Events without a start come first, and the id settles equal starts, so that rows do not change
  // places between pages.
  auto text = fmt::format(
      "\n\twith res as (select {} from events_events where domain = $1 and creator = $2 {} order "
      "by start asc nulls first, id desc)\n\t{}\n\t",
      kEventColumns, conds, gw::PagedSelect(pagi));
  // With the address of total, ScanEvent expects the total in front of the event's columns.
  return gw::ReadPageOf<types::Event>(ctx, p, domain, std::move(text), std::move(args),
                                      [](pgpool::Rows& rows, types::Event& e, std::int64_t& total) {
                                        return ScanEvent(rows, e, &total);
                                      });
}

// The unnamed domain is ignored: e.Domain goes both to the helper and into the row. The event is
// changed in place. CalObjectUid is replaced before the insert, whatever the caller set, and Id is
// set only after success, so a failed call leaves a new uid beside the old Id, and a repeated call
// makes yet another uid.
orvo::Error CreateEvent(const Context& ctx, pool::Pool& p, const std::string&, types::Event& e) {
  e.CalObjectUid = NewUUID();
  // The seventeen values follow the column list by position, so both must change together.
  auto id = gw::InsertId(
      ctx, p, e.Domain,
      gq::Raw("insert into events_events(domain, creator, subject, message, "
              "mandatory_participants, optional_participants, duration_mins, start, status, "
              "include_creator, resources, cal_object_uid, approval_duration_mins, "
              "approval_start_time, approval_search_depth, approval_created_at, "
              "resources_scripts_contexts) values ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13, "
              "$14, $15,$16,$17) returning id;",
              e.Domain, e.Creator, e.Subject, e.Message, gw::JsonValue(e.MandatoryParticipants),
              gw::JsonValue(e.OptionalParticipants), e.DurationMins, e.Start, e.Status,
              e.IncludeCreator, gw::JsonValue(e.Resources), e.CalObjectUid, e.ApprovalDurationMins,
              e.ApprovalStartTime, e.ApprovalSearchDepth, e.ApprovalCreatedAt,
              ContextsJson(e.ResourcesScriptsContexts)));
  if (!id) return trace::Trace(id.error());
  e.Id = *id;
  return {};
}

// Overwrites every column it names, so e has to be complete, as read by GetEvent. Domain, creator
// and cal_object_uid are not among them, and changes to those in e are not saved.
// ApprovalCreatedAt is: saving an event read before GetReadyApprovalEvents closed its cycle writes
// the old time back and opens the cycle again.
orvo::Error UpdateEvent(const Context& ctx, pool::Pool& p, const std::string& domain,
                        const types::Event& e) {
  return gw::Exec(
      ctx, p, domain,
      gq::Raw("update events_events set subject = $1, message = $2, duration_mins = $3, "
              "start = $4, status = $5, mandatory_participants = $6, optional_participants "
              "= $7, include_creator = $8, resources = $9, approval_duration_mins = $10, "
              "approval_start_time = $11, approval_search_depth = $12, approval_created_at "
              "= $13, resources_scripts_contexts = $14 where id = $15",
              e.Subject, e.Message, e.DurationMins, e.Start, e.Status,
              gw::JsonValue(e.MandatoryParticipants), gw::JsonValue(e.OptionalParticipants),
              e.IncludeCreator, gw::JsonValue(e.Resources), e.ApprovalDurationMins,
              e.ApprovalStartTime, e.ApprovalSearchDepth, e.ApprovalCreatedAt,
              ContextsJson(e.ResourcesScriptsContexts), e.Id));
}

// Names only the event's own table; the approval rows have a delete of their own in
// DeleteAllEventsExternalApprovalData.
orvo::Error DeleteEvent(const Context& ctx, pool::Pool& p, const std::string& domain,
                        std::int64_t id) {
  return gw::Exec(ctx, p, domain, gq::Raw("delete from events_events where id = $1", id));
}

// Returns two parallel vectors, object ids first and calendar ids second: entries at the same
// index come from one row. No order is asked of the database, so only the pairing can be relied
// on. An event without objects gives two empty vectors.
orvo::Result<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>>
GetEventResourcesCalsObjectsIds(const Context& ctx, pool::Pool& p, const std::string& domain,
                                std::int64_t eventId) {
  std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> out;
  auto err = gw::EachRow(
      ctx, p, domain,
      gq::Raw("select cal_object_id, cal_id from events_resources_cals_objects where event_id = "
              "$1",
              eventId),
      [&](pgpool::Rows& rows) {
        std::int64_t obj = 0, cal = 0;
        if (auto e = rows.Scan(obj, cal)) return e;
        out.first.push_back(obj);
        out.second.push_back(cal);
        // Spelled out because the lambda's return type is deduced and must agree with the return
        // above; "{}" would not compile here.
        return orvo::Error();
      });
  if (err) return trace::Failure(err);
  return out;
}

// The four ids share one type, so swapped arguments compile without complaint; the order is event,
// resource, object, calendar. The resource id is stored but not returned by the reader above.
orvo::Error AddEventsResourcesCalsObjectsId(const Context& ctx, pool::Pool& p,
                                            const std::string& domain, std::int64_t eventId,
                                            std::int64_t resourceId, std::int64_t calObjId,
                                            std::int64_t calId) {
  return gw::Exec(
      ctx, p, domain,
      gq::Raw("insert into events_resources_cals_objects(event_id,resource_id,cal_object_id, "
              "cal_id) values ($1,$2,$3, $4) ;",
              eventId, resourceId, calObjId, calId));
}

// Writes only who is asked. Timezone, FtData and Decline in a are not stored here, even when set;
// they arrive with the update below.
orvo::Error CreateEventsExternalApprovalData(const Context& ctx, pool::Pool& p,
                                             const std::string& domain,
                                             const types::EventExternalApprovalData& a) {
  return gw::Exec(
      ctx, p, domain,
      gq::Raw("insert into events_external_approval_data (token,domain,event_id, email) "
              "values ($1,$2,$3, $4) ;",
              a.Token, a.Domain, a.EventId, a.Email));
}

// The token alone picks the row. A timezone that is not empty is what kReadyApprovals counts as an
// answer, so saving one marks the participant as having answered, also when Decline is set.
orvo::Error UpdateEventsExternalApprovalData(const Context& ctx, pool::Pool& p,
                                             const std::string& domain,
                                             const types::EventExternalApprovalData& a) {
  return gw::Exec(ctx, p, domain,
                  gq::Raw("update events_external_approval_data set timezone = $1, ft_data = $2, "
                          "decline = $3 where token = $4;",
                          a.Timezone, gw::JsonValue(a.FtData), a.Decline, a.Token));
}

orvo::Error DeleteAllEventsExternalApprovalData(const Context& ctx, pool::Pool& p,
                                                const std::string& domain, std::int64_t eventId) {
  return gw::Exec(
      ctx, p, domain,
      gq::Raw("delete from events_external_approval_data where event_id = $1;", eventId));
}

// Looks up by email or by token. One address can be asked about several events, so a lookup by
// email should give eventId too; without it, nothing fixes which of the matching rows comes first.
// As in GetEvent, a null pointer means no row.
orvo::Result<std::shared_ptr<types::EventExternalApprovalData>> GetEventsExternalApprovalData(
    const Context& ctx, pool::Pool& p, const std::string& domain,
    std::optional<std::int64_t> eventId, const std::string& value, bool byEmail) {
  std::vector<gq::Value> args{domain, value};
  // Only one of two literal column names enters the text; the value itself is bound. By email with
  // an event, the condition ends as "domain = $1 and email = $2 and event_id = $3".
  std::string text = fmt::format(
      "select token, domain, event_id, email, timezone, ft_data, decline from "
      "events_external_approval_data where domain = $1 and {} = $2",
      byEmail ? "email" : "token");
  if (eventId) {
    args.emplace_back(*eventId);
    text += " and event_id = $3";
  }
  auto approval = gw::FirstRow<types::EventExternalApprovalData>(
      ctx, p, domain, gq::RawDataset(std::move(text), std::move(args)), ScanApproval);
  if (!approval) return trace::Failure(approval);
  if (!*approval) return std::shared_ptr<types::EventExternalApprovalData>();
  return std::make_shared<types::EventExternalApprovalData>(std::move(**approval));
}

// Takes in participants who have answered and those who have not; the timezone tells them apart.
orvo::Result<std::vector<types::EventExternalApprovalData>> GetEventsExternalApprovalDataByEventId(
    const Context& ctx, pool::Pool& p, const std::string& domain, std::int64_t eventId) {
  return gw::AllRows<types::EventExternalApprovalData>(
      ctx, p, domain,
      gq::Raw("select token, domain, event_id, email, timezone, ft_data, decline from "
              "events_external_approval_data where domain = $1 and event_id = $2",
              domain, eventId),
      ScanApproval);
}

// Reading here also changes the data: the statement clears approval_created_at and returns the
// events it cleared, so a closed cycle is not reported again and the caller must act on the
// result. With a duration of 60 minutes from 10:00, an event is returned with ByTime true after
// 11:00, or earlier with ByTime false once all its external participants have answered. An event
// without external participants waits for its time. The row locks make a concurrent call wait for
// the events being closed.
orvo::Result<std::vector<types::EventApprovalSummary>> GetReadyApprovalEvents(
    const Context& ctx, pool::Pool& p, const std::string& domain) {
  return gw::AllRows<types::EventApprovalSummary>(
      ctx, p, domain, gq::Raw(kReadyApprovals),
      [](pgpool::Rows& rows, types::EventApprovalSummary& s) {
        // The left join gives an event without external participants one null email and one null
        // flag, so the elements must be nullable.
        std::vector<std::optional<std::string>> emails;
        std::vector<std::optional<bool>> answered;
        if (auto e = rows.Scan(s.EventId, s.ByTime, emails, answered)) return e;
        // Both arrays are aggregated over the same group, so index i is one participant in each. A
        // null email is skipped, which leaves the list empty for an event without participants,
        // and a null flag counts as not answered.
        for (std::size_t i = 0; i < emails.size() && i < answered.size(); ++i)
          if (emails[i]) s.ExternalParticipantsList[*emails[i]] = answered[i].value_or(false);
        return orvo::Error();
      });
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
