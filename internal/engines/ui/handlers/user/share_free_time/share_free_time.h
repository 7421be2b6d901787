// The user's settings of the public free-time page: read (the defaults are
// stored on the first read), changed, and given a new token so that the old
// link stops working.
#pragma once

#include <string>

#include <boost/describe.hpp>

#include "internal/engines/router/router.h"
#include "internal/types/groupware.h"

namespace orvo::engines::ui::handlers::user::share_free_time {

using router::Ctx;

struct ShareFreeTimeDataWithHostname {
  types::ShareFreeTimeData ShareFreeTimeData;
  std::string Hostname;
};
BOOST_DESCRIBE_STRUCT(ShareFreeTimeDataWithHostname, (), (ShareFreeTimeData, Hostname))
ORVO_FIELDS(ShareFreeTimeDataWithHostname, {"ShareFreeTimeData", "", "", common::jsoncodec::Inline})

// The stored settings, or the defaults for a browser "timezone" minutes
// behind UTC; a whole-hour zone text of them ("+03" for -180).
types::ShareFreeTimeData Defaults(const std::string& domain, const std::string& user,
                                  std::int64_t timezone);

// GET /share_free_time?timezone=MINUTES.
orvo::Error Get(Ctx& c);
// POST /share_free_time.
orvo::Error Update(Ctx& c);
// POST /share_free_time/refresh.
orvo::Error RefreshToken(Ctx& c);

}  // namespace orvo::engines::ui::handlers::user::share_free_time
