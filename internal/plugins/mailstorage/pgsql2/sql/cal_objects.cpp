/*
 * Builds and runs the SQL that stores, reads and deletes calendar objects, each with a row of JSON
 * data and with attendee rows that hang on the UID instead of the object. The functions that take
 * a pool first fetch the domain's database from it, and writes that need several statements run
 * them in one transaction, which an early return leaves without a commit. Adding and updating go
 * the same way: object row, data row, then CalsUpdateAttendees on the same transaction, where the
 * user is compared with the event's organizer to decide what may change. Queries with optional
 * filters grow their text and their argument list together, so a placeholder number is the size of
 * the list just after its value was added.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/cal_objects.h"

#include <fmt/format.h>

#include <ctime>
#include <map>
#include <set>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_paging.h"
#include "internal/types/errors.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
using common::Context;
using pgpool::Tx;

namespace {

// The order matters, because ScanObject binds these columns by position. "end" is a reserved word
// in PostgreSQL and needs the quotes.
constexpr const char* kObjectColumns =
    "id, uid, updated_at, start, \"end\", transparent, organizer, cal_id, scheduled";

// The targets must stand in the order of kObjectColumns; a column added there needs its target at
// the same place here.
orvo::Error ScanObject(pgpool::Rows& rows, types::CalendarObject& o) {
  return rows.Scan(o.Id, o.Uid, o.UpdatedAt, o.Start, o.End, o.Transparent, o.Organizer, o.CalId,
                   o.Scheduled);
}

// now moved by the number of days in the server's local calendar, so that a
// change of summer time keeps the wall-clock time.
CalTime AddLocalDays(CalTime now, std::int64_t days) {
  // time_t counts whole seconds here, so the fraction of now is lost in this step and put back in
  // the return statement.
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The day may leave the month, since mktime carries it over: 3 March less 14 days is day -11 of
  // March, which becomes 17 February in a year without a leap day.
  tm.tm_mday += static_cast<int>(days);
  // A negative flag makes mktime work out whether summer time holds on the target day. Keeping the
  // flag of the starting day would shift the hour by one across a change.
  tm.tm_isdst = -1;
  const std::time_t moved = mktime(&tm);
  // The difference between now and its own whole second is the lost fraction, so the result keeps
  // the precision of now.
  return std::chrono::system_clock::from_time_t(moved) +
         (now - std::chrono::system_clock::from_time_t(t));
}

// The iCalendar data as the JSON text the database reads.
std::string JsonText(const types::Bytes& data) { return std::string(data.begin(), data.end()); }

// A transaction of the read-committed level for the attendee reads.
orvo::Result<Tx> BeginReadCommitted(const Context& ctx, pgpool::Pool& db) {
  auto tx = db.Begin(ctx);
  if (!tx) return trace::Failure(tx);
  // PostgreSQL accepts a change of isolation level only before the first query of a transaction,
  // so this must stay the first statement after Begin.
  if (auto err =
          pgpool::TxExec(*tx).Exec(ctx, gq::Raw("set transaction isolation level read committed")))
    return trace::Failure(err);
  return tx;
}

// Opens a short transaction of its own for callers that have none, and hands the list out only
// after the commit has succeeded.
orvo::Result<std::vector<types::CalendarAttendee>> ReadAttendees(const Context& ctx,
                                                                 pgpool::Pool& db,
                                                                 const std::string& uid) {
  auto tx = BeginReadCommitted(ctx, db);
  if (!tx) return trace::Failure(tx);
  auto list = CalsGetAttendees(ctx, *tx, uid);
  if (!list) return trace::Failure(list);
  if (auto err = tx->Commit(ctx)) return trace::Failure(err);
  return list;
}

}  // namespace

// Reads inside the caller's transaction, so it also sees attendee rows that the transaction has
// already written. The select has no order, so callers must not rely on the sequence; a UID
// without rows gives an empty list.
orvo::Result<std::vector<types::CalendarAttendee>> CalsGetAttendees(const Context& ctx, Tx& tx,
                                                                    const std::string& objectUid) {
  std::vector<types::CalendarAttendee> out;
  auto err = pgpool::TxQuery(tx).EachRow(
      ctx,
      [&](pgpool::Rows& rows) {
        types::CalendarAttendee a;
        if (auto e = rows.Scan(a.Attendee, a.Partstat)) return e;
        out.push_back(std::move(a));
        return orvo::Error();
      },
      gq::Raw("select attendee,  partstat from cals_objects_attendees where object_uid = $1",
              objectUid));
  if (err) return trace::Failure(err);
  return out;
}

// Reads the stored rows, settles who the organizer is, and then takes one of two paths. The
// organizer's path deletes the attendees missing from object and upserts the rest; the other path
// updates a single answer and the time stamps. It does not commit: the caller does, so a failure
// here also undoes the object and data rows the caller wrote before.
orvo::Error CalsUpdateAttendees(const Context& ctx, Tx& tx, const std::string& user,
                                types::CalendarObjectWithData& object) {
  const auto& uid = object.CalendarObject.Uid;
  auto present = CalsGetAttendees(ctx, tx, uid);
  if (!present) return trace::Trace(present.error());

  // A copy cannot make its writer the organizer of an event that others
  // already hold: the attendee rows are the event's, shared by its copies.
  std::string organizer = object.CalendarObject.Organizer;
  std::string established;
  // The copy with the lowest id that names an organizer decides. Both callers in this file write
  // their object row first in the same transaction, so the query sees that row too, and the first
  // copy of an event finds its own organizer.
  auto found = pgpool::TxQuery(tx).QueryRow(
      ctx,
      gq::Raw("select organizer from cals_objects where uid = $1 and organizer <> '' order by id "
              "limit 1",
              uid),
      established);
  // found is an error value, so its absence means that a row came back. No row means that no copy
  // names an organizer, and then the value in object stands; any other failure ends the write.
  if (!found)
    organizer = established;
  else if (!trace::Is(found, pgpool::ErrNoRows))
    return trace::Trace(found);

  if (user == organizer) {
    // The answers as they were before this write, by attendee; they are put back into object
    // further down.
    std::map<std::string, std::string> stored;
    for (const auto& a : *present) stored[a.Attendee] = a.Partstat;
    // Null entries in object.Attendees are skipped here and in the loops below, so they neither
    // keep nor add a row.
    std::set<std::string> wanted;
    for (const auto& a : object.Attendees)
      if (a) wanted.insert(a->Attendee);

    // The UID takes $1, so the attendees to remove start at $2: with two of them the list reads
    // "$2,$3".
    std::vector<gq::Value> args{uid};
    std::vector<std::string> removed;
    for (const auto& a : *present)
      if (!wanted.contains(a.Attendee)) removed.push_back(a.Attendee);
    // With nobody to remove the statement is skipped, because "in ()" is not valid SQL.
    if (!removed.empty()) {
      std::string list;
      for (const auto& r : removed) {
        args.emplace_back(r);
        if (!list.empty()) list += ",";
        list += fmt::format("${}", args.size());
      }
      if (auto err = pgpool::TxExec(tx).Exec(
              ctx, gq::RawDataset(fmt::format("delete from cals_objects_attendees where "
                                              "object_uid = $1 and attendee in ({});",
                                              list),
                                  std::move(args))))
        return trace::Trace(err);
    }

    // The organizer's copy cannot change another attendee's answer.
    for (auto& a : object.Attendees) {
      // The organizer's own entry is left alone, so the answer it carries is the one stored.
      if (!a || a->Attendee == user) continue;
      // The stored answer replaces the one in the caller's object, which makes the upsert below
      // write back the same value. An attendee without a stored row is new and starts with the
      // answer that object gives.
      if (auto it = stored.find(a->Attendee); it != stored.end()) a->Partstat = it->second;
    }

    // Three values for each attendee, with the UID repeated in every group: the first row is ($1,
    // $2, $3), the second ($4, $5, $6).
    std::vector<gq::Value> ins;
    std::string groups;
    for (const auto& a : object.Attendees) {
      if (!a) continue;
      ins.emplace_back(uid);
      ins.emplace_back(a->Attendee);
      ins.emplace_back(a->Partstat);
      if (!groups.empty()) groups += ",";
      groups += fmt::format("(${}, ${}, ${})", ins.size() - 2, ins.size() - 1, ins.size());
    }
    // An empty list has already been dealt with by the delete above, and "values" without a group
    // would not parse.
    if (!ins.empty()) {
      // The conflict clause turns the insert into an update for attendees who already have a row.
      // PostgreSQL refuses to update one row twice in a single statement, so a list naming an
      // attendee twice fails and takes the whole transaction with it.
      if (auto err = pgpool::TxExec(tx).Exec(
              ctx,
              gq::RawDataset(fmt::format("insert into cals_objects_attendees (object_uid, "
                                         "attendee, partstat) values {} on conflict (object_uid, "
                                         "attendee) do update set partstat = EXCLUDED.partstat;",
                                         groups),
                             std::move(ins))))
        return trace::Trace(err);
    }
    // The time stamp update at the end of the function is thus reached only by users other than
    // the organizer.
    return {};
  }

  // For anyone but the organizer the rest of the list is ignored. This is an update and not an
  // upsert, so users who are not on the stored list cannot add themselves.
  for (const auto& a : object.Attendees) {
    if (!a || a->Attendee != user) continue;
    if (auto err = pgpool::TxExec(tx).Exec(
            ctx, gq::Raw("update cals_objects_attendees set partstat = $1 where object_uid = $2 "
                         "and attendee = $3",
                         a->Partstat, uid, a->Attendee)))
      return trace::Trace(err);
    // Only the first entry for the user counts.
    break;
  }
  // Goes by UID and not by id, so each copy in the database takes this object's UpdatedAt. A
  // writer holding the earlier time stamp of another copy then fails its conditional update.
  return trace::Trace(pgpool::TxExec(tx).Exec(
      ctx, gq::Raw("update cals_objects set updated_at = $1 where uid = $2;",
                   object.CalendarObject.UpdatedAt, uid)));
}

// The insert returns the id that the data row refers to, so the object must be written before its
// data, and both before the attendee step that looks for the organizer among the stored copies.
orvo::Error CalsAddCalendarObjectData(const Context& ctx, pool::Pool& p, const std::string& user,
                                      const std::string& domain,
                                      types::CalendarObjectWithData& object) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  auto tx = (*db)->Begin(ctx);
  if (!tx) return trace::Trace(tx.error());
  auto& o = object.CalendarObject;
  std::int64_t id = 0;
  auto err = pgpool::TxQuery(*tx).QueryRow(
      ctx,
      gq::Raw("insert into cals_objects (uid, updated_at, start, \"end\", transparent, organizer, "
              "cal_id, scheduled) values ($1, $2, $3, $4, $5, $6, $7, $8) returning id",
              o.Uid, o.UpdatedAt, o.Start, o.End, o.Transparent, o.Organizer, o.CalId, o.Scheduled),
      id);
  if (err) {
    // Another request stored the UID after this one looked for it.
    const auto* pg = trace::As<pgpool::PgError>(err);
    // 23505 is PostgreSQL's code for a unique violation. The constraint name is compared as well,
    // so a clash on some other key is passed on unchanged and not reported as an existing object.
    if (pg && pg->Code == "23505" && pg->ConstraintName == "cals_objects_unique_idx")
      return trace::Trace(types::ErrCalendarObjectExists);
    return trace::Trace(err);
  }
  // Text that the database cannot read as JSON fails here, and the object row inserted above is
  // dropped with the transaction.
  if (auto e = pgpool::TxExec(*tx).Exec(
          ctx, gq::Raw("insert into cals_objects_data (object_id, data) values($1, $2)", id,
                       JsonText(object.Data))))
    return trace::Trace(e);
  if (auto e = CalsUpdateAttendees(ctx, *tx, user, object)) return trace::Trace(e);
  if (auto e = tx->Commit(ctx)) return trace::Trace(e);
  // Set only after the commit, so a failed call leaves the caller's Id as it was.
  o.Id = id;
  return {};
}

// The object and data rows are found by Id, but the attendee step works by Uid, so the caller must
// fill both from the same stored object.
orvo::Error CalsUpdateCalendarObjectData(const Context& ctx, pool::Pool& p, const std::string& user,
                                         const std::string& domain,
                                         types::CalendarObjectWithData& object,
                                         std::optional<CalTime> ifUpdatedAt) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  auto tx = (*db)->Begin(ctx);
  if (!tx) return trace::Trace(tx.error());
  const auto& o = object.CalendarObject;
  // The object row first: its lock orders concurrent writers, and the
  // condition is judged on the row as the previous writer left it.
  constexpr const char* kUpdate =
      "update cals_objects set start = $1, \"end\" = $2, updated_at = $3, transparent = $4, "
      "organizer = $5, scheduled = $6 where id = $7";
  // The conditional form returns the id so that a missing match shows up as ErrNoRows. A row
  // stamped 10:05 does not match a caller holding 10:00, and nothing is written.
  if (ifUpdatedAt) {
    std::int64_t id = 0;
    auto e = pgpool::TxQuery(*tx).QueryRow(
        ctx,
        gq::Raw(std::string(kUpdate) + " and updated_at = $8 returning id", o.Start, o.End,
                o.UpdatedAt, o.Transparent, o.Organizer, o.Scheduled, o.Id, *ifUpdatedAt),
        id);
    // An id that has no row ends here too, and cannot be told apart from a changed time stamp.
    if (e && trace::Is(e, pgpool::ErrNoRows)) return trace::Trace(types::EtagError);
    if (e) return trace::Trace(e);
  } else if (auto e = pgpool::TxExec(*tx).Exec(
                 ctx, gq::Raw(kUpdate, o.Start, o.End, o.UpdatedAt, o.Transparent, o.Organizer,
                              o.Scheduled, o.Id))) {
    return trace::Trace(e);
  }
  if (auto e = pgpool::TxExec(*tx).Exec(
          ctx, gq::Raw("update cals_objects_data set data = $1 where object_id = $2",
                       JsonText(object.Data), o.Id)))
    return trace::Trace(e);
  if (auto e = CalsUpdateAttendees(ctx, *tx, user, object)) return trace::Trace(e);
  return trace::Trace(tx->Commit(ctx));
}

// Starts from the calendar's id as $1 and appends one condition for each bound or UID that
// applies. The bounds are compared with an object's start; its end plays no part.
orvo::Result<std::vector<types::CalendarObject>> CalsGetCalendarObjects(
    const Context& ctx, pool::Pool& p, const std::string& domain, const types::Calendar& cal,
    const std::string& objectUid, std::optional<CalTime> start, std::optional<CalTime> end) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  const auto now = std::chrono::system_clock::now();
  std::vector<gq::Value> args{cal.Id};
  std::string filters;
  std::optional<CalTime> lower;
  // Zero weeks means no bound on this side. A value of 2 gives the same wall-clock time 14 days
  // ago.
  if (cal.ShowFromNWeeks != 0) lower = AddLocalDays(now, -7 * cal.ShowFromNWeeks);
  // The later of the two lower bounds wins, so a request can narrow the calendar's window but not
  // widen it.
  if (start && (!lower || *start > *lower)) lower = start;
  if (lower) {
    args.emplace_back(*lower);
    // The number depends on what came before: with both bounds and a UID they are $2, $3 and $4,
    // with the UID alone it is $2.
    filters += fmt::format(" and (start >= ${} or scheduled = true)", args.size());
  }
  std::optional<CalTime> upper;
  if (cal.ShowToNWeeks != 0) upper = AddLocalDays(now, 7 * cal.ShowToNWeeks);
  // The mirror image of the lower side: the earlier of the two upper bounds wins.
  if (end && (!upper || *end < *upper)) upper = end;
  if (upper) {
    args.emplace_back(*upper);
    filters += fmt::format(" and (start <= ${} or scheduled = true)", args.size());
  }
  if (!objectUid.empty()) {
    args.emplace_back(objectUid);
    filters += fmt::format(" and uid = ${}", args.size());
  }
  std::vector<types::CalendarObject> out;
  auto err = pgpool::Query(**db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) {
        types::CalendarObject o;
        if (auto e = ScanObject(rows, o)) return e;
        out.push_back(std::move(o));
        return orvo::Error();
      },
      gq::RawDataset(
          fmt::format("select {} from cals_objects where cal_id = $1{}", kObjectColumns, filters),
          std::move(args)));
  if (err) return trace::Failure(err);
  return out;
}

// There are three outcomes for a caller to tell apart: an error, a success holding a null pointer,
// and a success holding the object. The join needs a data row, so an object without one counts as
// not found.
orvo::Result<std::shared_ptr<types::CalendarObjectWithData>> CalsGetCalendarObjectData(
    const Context& ctx, pool::Pool& p, const std::string& domain, std::int64_t calId,
    const std::string& objectUid) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  auto obj = std::make_shared<types::CalendarObjectWithData>();
  auto& o = obj->CalendarObject;
  std::string data;
  auto err = pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw("select o.id, o.uid, o.updated_at, o.start, o.\"end\", o.transparent, o.organizer, "
              "o.cal_id, o.scheduled, d.data from cals_objects o join cals_objects_data d on "
              "d.object_id = o.id where o.cal_id = $1 and o.uid = $2 limit 1",
              calId, objectUid),
      o.Id, o.Uid, o.UpdatedAt, o.Start, o.End, o.Transparent, o.Organizer, o.CalId, o.Scheduled,
      data);
  if (err && trace::Is(err, pgpool::ErrNoRows))
    return std::shared_ptr<types::CalendarObjectWithData>();
  if (err) return trace::Failure(err);
  obj->Data.assign(data.begin(), data.end());
  // This is a second read in its own transaction, so an answer changed between the two reads shows
  // up next to the older object row.
  auto attendees = ReadAttendees(ctx, **db, o.Uid);
  if (!attendees) return trace::Failure(attendees);
  for (auto& a : *attendees) obj->Attendees.push_back(std::make_shared<types::CalendarAttendee>(a));
  return obj;
}

orvo::Error CalsDeleteCalendarObject(const Context& ctx, pool::Pool& p, const std::string& domain,
                                     std::int64_t objectId) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  // The order is fixed: the attendee delete looks up the UID through the object row and would find
  // nothing once that row is gone.
  return trace::Trace(pgpool::BeginFunc(ctx, **db, [&](Tx& tx) -> orvo::Error {
    // The attendee rows belong to the UID, which other calendars' copies of
    // the event share: they go only with the last copy.
    if (auto e = pgpool::TxExec(tx).Exec(
            ctx, gq::Raw("delete from cals_objects_attendees where object_uid in (select uid "
                         "from cals_objects where id = $1) and not exists (select 1 from "
                         "cals_objects c where c.uid = cals_objects_attendees.object_uid and "
                         "c.id <> $1)",
                         objectId)))
      return trace::Trace(e);
    return trace::Trace(
        pgpool::TxExec(tx).Exec(ctx, gq::Raw("delete from cals_objects where id = $1;", objectId)));
  }));
}

// Narrows step by step: calendars the attendee has access to, those of them that allow free-busy,
// their opaque objects starting in the range, and last the objects that the attendee organizes or
// has accepted.
orvo::Result<std::vector<types::CalendarObject>> CalsGetBusyObjects(
    const Context& ctx, pool::Pool& p, const std::string& domain, const std::string& attendee,
    const std::vector<std::string>& groups, CalTime start, CalTime end) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  std::vector<gq::Value> args{domain, attendee};
  std::string groupFilter;
  // Without groups the condition is left out, because an empty "in ()" would not parse.
  if (!groups.empty())
    groupFilter = fmt::format(" or (is_group = true and access_to in ({}))",
                              gw::AppendPlaceholders(args, groups));
  args.emplace_back(start);
  // The position of start; the three values after it follow as s + 1 to s + 3. Without groups
  // these are $3 to $6, and the values added for groups move all four up.
  const auto s = args.size();
  args.emplace_back(end);
  args.emplace_back(attendee);
  args.emplace_back(attendee);
  // The left join keeps objects that have no attendee rows, which an organizer's own appointments
  // may lack. It also yields one row per attendee, so "distinct on (o.id)" folds them into one.
  // Copies of an event in two calendars have different ids and are both returned.
  const auto text = fmt::format(
      "with calendars_access as (select cal_id from cals_calendars_access where domain = $1 and "
      "((access_to = $2 and is_group = false){})), "
      "calendars as (select id from cals_calendars where id in (select cal_id from "
      "calendars_access) and allow_freebusy = true), "
      "timed_objects as (select * from cals_objects where cal_id in (select id from calendars) "
      "and start >= ${} and start <= ${} and transparent = false), "
      "attendee_objects as (select distinct on (o.id) o.id, o.uid, o.updated_at, o.start, "
      "o.\"end\", o.transparent, o.cal_id, o.scheduled from timed_objects o left join "
      "cals_objects_attendees a on a.object_uid = o.uid where (a.attendee = ${} and a.partstat "
      "= 'ACCEPTED') or o.organizer = ${}) "
      "select id, uid, updated_at, start, \"end\", transparent, cal_id, scheduled from "
      "attendee_objects",
      groupFilter, s, s + 1, s + 2, s + 3);
  std::vector<types::CalendarObject> out;
  auto err = pgpool::Query(**db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) {
        types::CalendarObject o;
        // ScanObject does not fit here, since the query leaves out the organizer; that field keeps
        // its default in the result.
        if (auto e = rows.Scan(o.Id, o.Uid, o.UpdatedAt, o.Start, o.End, o.Transparent, o.CalId,
                               o.Scheduled))
          return e;
        out.push_back(std::move(o));
        return orvo::Error();
      },
      gq::RawDataset(text, std::move(args)));
  if (err) return trace::Failure(err);
  return out;
}

orvo::Error CalsUpdateAttendee(const Context& ctx, pool::Pool& p, const std::string& objectUid,
                               const std::string& domain, const types::CalendarAttendee& attendee) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  return trace::Trace(pgpool::BeginFunc(ctx, **db, [&](Tx& tx) -> orvo::Error {
    if (auto e = pgpool::TxExec(tx).Exec(
            ctx, gq::Raw("update cals_objects_attendees set partstat = $1 where object_uid = $2 "
                         "and attendee = $3",
                         attendee.Partstat, objectUid, attendee.Attendee)))
      return trace::Trace(e);
    // Runs even when the first statement matched no attendee, so the copies get a new time stamp
    // in that case too.
    return trace::Trace(pgpool::TxExec(tx).Exec(
        ctx, gq::Raw("update cals_objects set updated_at = $1 where uid = $2;",
                     std::chrono::system_clock::now(), objectUid)));
  }));
}

// Looks across all calendars in the domain's database, one id for each copy; an unknown UID gives
// an empty list, not an error.
orvo::Result<std::vector<std::int64_t>> CalsGetObjectsIds(const Context& ctx, pool::Pool& p,
                                                          const std::string& domain,
                                                          const std::string& objUid) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  auto ids = pgpool::Slice<std::int64_t>(**db).Query(
      ctx, gq::Raw("select id from cals_objects where uid = $1", objUid));
  if (!ids) return trace::Failure(ids);
  return ids;
}

// The inner select finds the calendars through the user's owner rows, and the outer condition
// spares owner rows, so the calendars keep their owners. It is a single statement and needs no
// explicit transaction.
orvo::Error DeleteAllSharedAccessForUserCalendars(const Context& ctx, pool::Pool& p,
                                                  const std::string& domain,
                                                  const std::string& user) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw("delete from cals_calendars_access where cal_id in (select cal_id from "
                   "cals_calendars_access where access_to = $1 and is_owner = true) and "
                   "is_owner = false;",
                   user)));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
