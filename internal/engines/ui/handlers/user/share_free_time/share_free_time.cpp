/*
 * Manages the settings of a user's public free-time page, kept by the FreeTime plugin of the
 * user's domain. Get and RefreshToken first read the stored settings and fall back to Defaults
 * when there are none; both store what they made before replying, so the token in the reply is the
 * one in the storage. Update writes the submitted settings without reading the old ones.
 */
#include "internal/engines/ui/handlers/user/share_free_time/share_free_time.h"

#include "internal/common/trace/trace.h"
#include "internal/common/util/formatting.h"
#include "internal/common/util/mailnet/pages.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/settings_v2/pages.h"

namespace orvo::engines::ui::handlers::user::share_free_time {

namespace ms = plugins::mailstorage;

namespace {

// A request without a user gives an empty name here, not an error; Domain does the same.
std::string User(const Ctx& c) { return c.GetAs<std::string>("user").value_or(""); }
std::string Domain(const Ctx& c) { return c.GetAs<std::string>("domain").value_or(""); }

// Keeps the plugin together with the data, so a handler that writes back uses the storage it has
// just read from without a second lookup.
struct Stored {
  std::shared_ptr<ms::FreeTime> plugin;
  std::shared_ptr<types::ShareFreeTimeData> data;  // null when the user has none
};

// The domain's storage and the user's stored settings.
orvo::Result<Stored> Read(Ctx& c) {
  auto p = ms::GetPlugin<ms::FreeTime>(Domain(c));
  if (!p) return Fail(p.error());
  auto stored = (*p)->GetShareFreeTimeData(c.Context(), Domain(c), User(c));
  if (!stored) return Fail(stored.error());
  return Stored{*p, *stored};
}

orvo::Error Reply(Ctx& c, types::ShareFreeTimeData data) {
  // The host name is worked out for each reply and added beside the settings; it is not part of
  // what is stored.
  ShareFreeTimeDataWithHostname out{std::move(data),
                                    settings_v2::GetServerHostname(c.Context(), true)};
  return tools::ServeData(c, out);
}

}  // namespace

types::ShareFreeTimeData Defaults(const std::string& domain, const std::string& user,
                                  std::int64_t timezone) {
  types::ShareFreeTimeData d;
  d.Domain = domain;
  d.Email = user;
  d.Token = common::util::mailnet::NewSharedPageToken(domain);
  // Dividing by -60 turns minutes into hours and flips the sign: -180 gives 3, and 300 gives -5.
  d.Timezone = common::util::ConvertIntTzToString(static_cast<int>(timezone / -60));
  d.WorkTime = {"10:00", "19:00"};
  d.WorkDays = {"1", "2", "3", "4", "5"};
  d.TimeBetweenEventsMins = 0;
  d.TwoMonthRestriction = true;
  return d;
}

orvo::Error Get(Ctx& c) {
  auto s = Read(c);
  if (!s) return tools::ServeError(c, s.error());
  // Settings that exist are served as stored, and the timezone of the query counts only on the
  // first read.
  if (s->data) return Reply(c, *s->data);
  auto d = Defaults(Domain(c), User(c), tools::IntQuery(c, "timezone"));
  // The defaults are saved at once, because they hold a fresh token that would otherwise differ on
  // the next read.
  if (auto err = s->plugin->UpdateShareFreeTimeData(c.Context(), Domain(c), d))
    return tools::ServeError(c, err);
  return Reply(c, std::move(d));
}

orvo::Error Update(Ctx& c) {
  types::ShareFreeTimeData d;
  if (auto err = router::Bind(c, d)) return tools::ServeError(c, err);
  const std::string domain = Domain(c);
  // Domain and Email are set after the binding, so values for them in the body are overwritten and
  // the write goes to the user of the request.
  d.Domain = domain;
  d.Email = User(c);
  auto p = ms::GetPlugin<ms::FreeTime>(domain);
  if (!p) return tools::ServeError(c, p.error());
  if (auto err = (*p)->UpdateShareFreeTimeData(c.Context(), domain, d))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

orvo::Error RefreshToken(Ctx& c) {
  auto s = Read(c);
  if (!s) return tools::ServeError(c, s.error());
  // A user who never read the page's settings gets the defaults, in the
  // zone of UTC, with the new token.
  types::ShareFreeTimeData d = s->data ? *s->data : Defaults(Domain(c), User(c), 0);
  // Stored settings are copied above and change only in their token. In the default case this
  // replaces the token Defaults has just made.
  d.Token = common::util::mailnet::NewSharedPageToken(Domain(c));
  if (auto err = s->plugin->UpdateShareFreeTimeData(c.Context(), Domain(c), d))
    return tools::ServeError(c, err);
  return Reply(c, std::move(d));
}

}  // namespace orvo::engines::ui::handlers::user::share_free_time
