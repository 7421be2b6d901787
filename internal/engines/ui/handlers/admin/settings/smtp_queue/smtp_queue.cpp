/*
 * Serves the administrator's pages for the mail delivery queue, in two halves. The connection half
 * works on the queue object in the settings tree: Get blanks the password before it replies, and
 * Check and Update fill it in again through withPassword when it is submitted empty. The message
 * half first takes the running plugin through openQueue, replies with ErrNoQueue when there is
 * none, and then lists, deletes or retries rows. Update hands a new record to SetQueue and does
 * not itself touch sq::Queue.
 */
#include "internal/engines/ui/handlers/admin/settings/smtp_queue/smtp_queue.h"

#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "internal/common/trace/trace.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/checks/checks.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/smtpqueue/plugin.h"
#include "internal/plugins/smtpqueue/settings.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::ui::handlers::admin::settings::smtp_queue {

namespace trace = common::trace;
namespace sq = plugins::smtpqueue;

const orvo::Error ErrUnknownType = orvo::NewError("unknown type");
const orvo::Error ErrNoQueue = orvo::NewError("no delivery queue is open");

namespace {

// The one type Get, New and Update accept; Get also lets an empty type through.
constexpr const char* kType = "pgsqlSmtpQueue";

// The values are matched to queueParams by position. MaxConn and MaxQueueItems are both integers,
// so reordering the struct's fields would swap them without a compile error.
queueParams fromPlugin(const sq::ConnParams& p) {
  return queueParams{p.PluginName, p.Host, p.Port,    p.Db,
                     p.User,       p.Pass, p.MaxConn, p.MaxQueueItems};
}

// The queue settings object of the settings tree, with its password.
queueParams stored() {
  // The cast gives null for a missing object and for one of another class; both come out as empty
  // parameters.
  auto obj = std::dynamic_pointer_cast<sq::ConnParams>(settings_v2::S->System.SmtpQueue.GetQueue());
  return obj ? fromPlugin(*obj) : queueParams{};
}

// The submitted record with the password an empty one stands for: the
// stored one, only towards the same host, port, database and user.
queueParams withPassword(queueParams p) {
  // With db1:5432 stored, an empty password sent for db1:5432 and the same database and user
  // becomes the stored one; sent for db2 it stays empty. MaxConn and MaxQueueItems play no part,
  // so limits can change without retyping the password.
  queueParams s = stored();
  if (p.Pass.empty() && p.Host == s.Host && p.Port == s.Port && p.Db == s.Db && p.User == s.User)
    p.Pass = s.Pass;
  return p;
}

// A handler loads the pointer once and keeps the result, so the calls of one request go to the
// same plugin even if sq::Queue changes meanwhile.
orvo::Result<sq::PluginPtr> openQueue() {
  auto q = sq::Queue.load();
  if (!q) return orvo::Fail(trace::Trace(ErrNoQueue));
  return q;
}

// The rows matching a search, all pages.
orvo::Result<std::vector<types::QueueItem>> matching(const common::Context& ctx, sq::Plugin& q,
                                                     const std::string& search) {
  auto page = q.PeekQueueItems(ctx, types::Pagination{search, 1, 0});
  if (!page) return trace::Failure(page);
  return page->Items;
}

}  // namespace

std::string FormatTime(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  // localtime_r writes into this local buffer, where localtime would share a static one between
  // threads. tm_mon counts from 0 and tm_year from 1900, hence the corrections below.
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", tm.tm_mday, tm.tm_mon + 1,
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

queueItem ItemOf(const types::QueueItem& row, const std::vector<std::int64_t>& delays) {
  queueItem out{
      row.QId, row.MessageId, row.SenderEmail, row.RcptEmail, FormatTime(row.RecvTimestamp), ""};
  std::int64_t r = row.RetryCount;
  // These tests also guard the indexing: r - 1 needs r of at least 1, and back() needs a non-empty
  // list.
  if (r >= 1 && row.LastTryTimestamp != 0 && !delays.empty()) {
    // Retry counts start at 1 and the list at 0. With delays 300, 600 and 1800, a count of 2 picks
    // 600; a count of 5 is past the end and stays at 1800.
    std::int64_t d = r <= static_cast<std::int64_t>(delays.size()) ? delays[r - 1] : delays.back();
    out.WillResend = FormatTime(row.LastTryTimestamp + d);
  }
  return out;
}

orvo::Error Get(Ctx& c) {
  queueSettings out;
  if (auto q = sq::Queue.load()) {
    auto name = q->GetName(c.Context());
    out.Type = name ? *name : "";
    out.ConnParams = stored();
  }
  // An empty type means no queue is open or its name could not be read, and the page is still
  // served.
  if (!out.Type.empty() && out.Type != kType)
    return tools::ServeError(c, trace::Trace(ErrUnknownType));
  // The stored password must not leave in the reply; an empty field is what withPassword later
  // recognises.
  out.ConnParams.Pass.clear();
  return tools::ServeData(c, out);
}

orvo::Error New(Ctx& c) {
  std::string type = c.QueryParam("type");
  auto p = sq::GetPlugin(c.Context(), type);
  if (!p) return tools::ServeError(c, p.error());
  // Reached only for a type that GetPlugin accepted, so a type it refuses is answered with its own
  // error instead.
  if (type != kType) return tools::ServeError(c, trace::Trace(ErrUnknownType));
  queueSettings out;
  out.Type = type;
  if (auto empty = std::dynamic_pointer_cast<sq::ConnParams>((*p)->GetEmptySettings()))
    out.ConnParams = fromPlugin(*empty);
  return tools::ServeData(c, out);
}

orvo::Error Check(Ctx& c) {
  queueSettings in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  auto p = sq::GetPlugin(c.Context(), in.Type);
  if (!p) return tools::ServeError(c, p.error());
  queueParams cp = withPassword(in.ConnParams);
  // MaxConn comes before Port here, unlike the field order of queueParams; both are integers, so a
  // mix-up would compile.
  if (auto err = (*p)->Check(c.Context(), cp.Host, cp.Db, cp.User, cp.Pass, cp.MaxConn, cp.Port))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

orvo::Error Update(Ctx& c) {
  queueSettings in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  if (in.Type != kType) return tools::ServeError(c, trace::Trace(ErrUnknownType));
  checks::First f;
  f(checks::Port("Port", in.ConnParams.Port));
  f(checks::NotNegative("MaxConn", in.ConnParams.MaxConn));
  f(checks::NotNegative("MaxQueueItems", in.ConnParams.MaxQueueItems));
  // Nothing is stored until the three numbers have passed.
  if (f.err) return tools::ServeError(c, f.err);
  queueParams cp = withPassword(in.ConnParams);
  // A fresh record is filled and then handed over whole, so the object GetQueue returned earlier
  // is not altered under a reader that still holds it.
  auto rec = std::make_shared<sq::ConnParams>();
  // The settings document picks the plugin by this name when it is read.
  rec->PluginName = in.Type;
  rec->Host = cp.Host;
  rec->Port = cp.Port;
  rec->Db = cp.Db;
  rec->User = cp.User;
  rec->Pass = cp.Pass;
  rec->MaxConn = cp.MaxConn;
  rec->MaxQueueItems = cp.MaxQueueItems;
  settings_v2::S->System.SmtpQueue.SetQueue(rec);
  return tools::ServeData(c);
}

orvo::Error Messages(Ctx& c) {
  auto q = openQueue();
  if (!q) return tools::ServeError(c, q.error());
  // The counters are asked for without the search, while the total sent with the reply belongs to
  // the searched page.
  auto [counts, err] = (*q)->QueueStatus(c.Context());
  if (err) return tools::ServeError(c, err);
  types::Pagination p{c.QueryParam("search"), tools::IntQuery(c, "page"),
                      tools::IntQuery(c, "size")};
  auto page = (*q)->PeekQueueItems(c.Context(), p);
  if (!page) return tools::ServeError(c, page.error());
  auto delays = settings_v2::S->Queue.RetryStrategy.Get();
  queueStatus out{counts.All, counts.Recent, counts.Failed, {}};
  for (const auto& row : page->Items) out.Messages.push_back(ItemOf(row, delays));
  return tools::ServeData(c, out, page->Total);
}

orvo::Error Delete(Ctx& c) {
  auto q = openQueue();
  if (!q) return tools::ServeError(c, q.error());
  // A search takes precedence over an id, and only a request with neither reaches the whole queue.
  std::string search = c.QueryParam("search");
  if (!search.empty()) {
    auto rows = matching(c.Context(), **q, search);
    if (!rows) return tools::ServeError(c, rows.error());
    // The first error ends the loop, and rows cleared before it are not put back.
    for (const auto& row : *rows)
      if (auto err = (*q)->ClearMessage(c.Context(), row.QId)) return tools::ServeError(c, err);
    return tools::ServeData(c);
  }
  if (c.HasParam("id") && !c.Param("id").empty()) {
    if (auto err = (*q)->ClearMessage(c.Context(), c.Param("id"))) return tools::ServeError(c, err);
    return tools::ServeData(c);
  }
  // Neither a search nor an id: the whole queue, the administrator's way
  // out of a flood (the pages ask before they send it).
  if (auto err = (*q)->ClearAll(c.Context(), true)) return tools::ServeError(c, err);
  return tools::ServeData(c);
}

orvo::Error DeleteAwaiting(Ctx& c) {
  auto q = openQueue();
  if (!q) return tools::ServeError(c, q.error());
  // False limits the clearing to rows waiting for a retry; Delete passes true for the whole queue.
  if (auto err = (*q)->ClearAll(c.Context(), false)) return tools::ServeError(c, err);
  return tools::ServeData(c);
}

orvo::Error Retry(Ctx& c) {
  auto q = openQueue();
  if (!q) return tools::ServeError(c, q.error());
  std::string search = c.QueryParam("search");
  if (!search.empty()) {
    auto rows = matching(c.Context(), **q, search);
    if (!rows) return tools::ServeError(c, rows.error());
    // A search can also match rows never tried yet. They are passed over, since only rows with a
    // failed try behind them have a retry to bring forward.
    for (const auto& row : *rows)
      if (row.RetryCount > 0)
        if (auto err = (*q)->RetryMessage(c.Context(), row.QId)) return tools::ServeError(c, err);
    return tools::ServeData(c);
  }
  if (c.HasParam("id") && !c.Param("id").empty()) {
    if (auto err = (*q)->RetryMessage(c.Context(), c.Param("id"))) return tools::ServeError(c, err);
    return tools::ServeData(c);
  }
  if (auto err = (*q)->RetryAll(c.Context())) return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace orvo::engines::ui::handlers::admin::settings::smtp_queue
