// The statements of the event planner (events_events, the resource bookings
// in events_resources_cals_objects and the outside participants' approvals in
// events_external_approval_data of a domain's main database).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/types/directory.h"
#include "internal/types/groupware.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

using EventTime = std::chrono::system_clock::time_point;

// Null when no event has the id.
orvo::Result<std::shared_ptr<types::Event>> GetEvent(const common::Context& ctx, pool::Pool& p,
                                                     const std::string& domain, std::int64_t id);
// The creator's events, those without a start always and the others when
// their start lies between from and the day after to; without a start
// first, then by start, the newest first among equal starts.
orvo::Result<Page<types::Event>> GetEvents(const common::Context& ctx, pool::Pool& p,
                                           const std::string& domain, const std::string& creator,
                                           std::optional<EventTime> from,
                                           std::optional<EventTime> to,
                                           const types::Pagination& pagi);
// On the database of event.Domain; sets a new CalObjectUid and the new Id.
orvo::Error CreateEvent(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                        types::Event& event);
// The changeable fields of event.Id; domain, creator and the object UID stay.
orvo::Error UpdateEvent(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                        const types::Event& event);
// Its bookings and approval rows go with the event.
orvo::Error DeleteEvent(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                        std::int64_t id);
// The booked calendar object ids and the calendar id of each.
orvo::Result<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>>
GetEventResourcesCalsObjectsIds(const common::Context& ctx, pool::Pool& p,
                                const std::string& domain, std::int64_t eventId);
orvo::Error AddEventsResourcesCalsObjectsId(const common::Context& ctx, pool::Pool& p,
                                            const std::string& domain, std::int64_t eventId,
                                            std::int64_t resourceId, std::int64_t calObjId,
                                            std::int64_t calId);
orvo::Error CreateEventsExternalApprovalData(const common::Context& ctx, pool::Pool& p,
                                             const std::string& domain,
                                             const types::EventExternalApprovalData& data);
orvo::Error UpdateEventsExternalApprovalData(const common::Context& ctx, pool::Pool& p,
                                             const std::string& domain,
                                             const types::EventExternalApprovalData& data);
orvo::Error DeleteAllEventsExternalApprovalData(const common::Context& ctx, pool::Pool& p,
                                                const std::string& domain, std::int64_t eventId);
// The approval row of the domain whose address (byEmail) or token is value,
// within eventId when given; null when there is none.
orvo::Result<std::shared_ptr<types::EventExternalApprovalData>> GetEventsExternalApprovalData(
    const common::Context& ctx, pool::Pool& p, const std::string& domain,
    std::optional<std::int64_t> eventId, const std::string& value, bool byEmail);
orvo::Result<std::vector<types::EventExternalApprovalData>> GetEventsExternalApprovalDataByEventId(
    const common::Context& ctx, pool::Pool& p, const std::string& domain, std::int64_t eventId);
// Closes, in one statement under row locks, every approval cycle of the
// database that ran out of time or that every outside participant
// answered, and reports each once.
orvo::Result<std::vector<types::EventApprovalSummary>> GetReadyApprovalEvents(
    const common::Context& ctx, pool::Pool& p, const std::string& domain);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
