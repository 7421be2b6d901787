// Operations whose row families are not built yet. Each fails with a traced
// "not implemented" error naming itself, so that no caller takes a missing
// feature for an answer.
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"

namespace orvo::plugins::settingsdb::pgsql {

namespace trace = common::trace;
using common::Context;

namespace {

// The name is passed by hand, so a renamed method needs its text changed too. PopAuthSession, for
// example, yields "PopAuthSession: not implemented". Methods that return a Result wrap this in
// Fail; those that return an Error pass it on as it is.
orvo::Error NotImplemented(std::string_view op) { return trace::Errorf("{}: not implemented", op); }

}  // namespace

// A plain false would read as a session that does not exist.
orvo::Result<bool> pgsqlSettingsDb::CheckAuthSessionExists(const Context&, const std::string&,
                                                           const std::string&) {
  return Fail(NotImplemented("CheckAuthSessionExists"));
}

// Zero would be a believable count, so the caller gets an error instead.
orvo::Result<int64_t> pgsqlSettingsDb::CountAuthSessions(const Context&, const std::string&) {
  return Fail(NotImplemented("CountAuthSessions"));
}

orvo::Result<types::AuthSession> pgsqlSettingsDb::CreateAuthSession(const Context&,
                                                                    const std::string&,
                                                                    const std::string&,
                                                                    const std::string&, bool,
                                                                    const std::string&) {
  return Fail(NotImplemented("CreateAuthSession"));
}

// An empty Error would tell the caller that the task is gone from the queue.
orvo::Error pgsqlSettingsDb::DeleteBGTaskFromQueue(const Context&, const std::string&) {
  return NotImplemented("DeleteBGTaskFromQueue");
}

orvo::Error pgsqlSettingsDb::DropAuthSessions(const Context&, const std::string&) {
  return NotImplemented("DropAuthSessions");
}

// Removes nothing, so a periodic caller gets this error on each run.
orvo::Error pgsqlSettingsDb::DropExpiredAuthSessions(const Context&) {
  return NotImplemented("DropExpiredAuthSessions");
}

// An empty page would look like an empty queue.
orvo::Result<BGTasksPage> pgsqlSettingsDb::GetBGTasksFromQueue(const Context&,
                                                               const types::Pagination&) {
  return Fail(NotImplemented("GetBGTasksFromQueue"));
}

// An empty optional is a valid value of this return type, so it cannot stand for a missing
// operation.
orvo::Result<std::optional<types::AuthSession>> pgsqlSettingsDb::PopAuthSession(
    const Context&, const std::string&) {
  return Fail(NotImplemented("PopAuthSession"));
}

// The tasks are neither stored nor run; a caller has to treat them as not queued.
orvo::Error pgsqlSettingsDb::PutBGTasksToQueue(const Context&, const std::string&,
                                               const std::string&,
                                               const std::vector<boost::json::value>&) {
  return NotImplemented("PutBGTasksToQueue");
}

// Both handlers are dropped without being kept or called.
orvo::Error pgsqlSettingsDb::RegisterBGTaskQueueHandler(const Context&, const std::string&,
                                                        const std::string&, TaskHandler,
                                                        TaskHandler, uint64_t) {
  return NotImplemented("RegisterBGTaskQueueHandler");
}

}  // namespace orvo::plugins::settingsdb::pgsql
