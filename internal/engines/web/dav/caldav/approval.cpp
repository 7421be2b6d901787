/*
 * Serves the shared approval page of an event: one handler returns the event with the
 * participant's earlier answer, the other stores a new answer. The token in the path is the only
 * key; the domain is derived from it and selects the storage plugin, and the stored row leads on
 * to the event. Storage failures and missing rows are turned into replies through the tools
 * functions.
 */
#include "internal/engines/web/dav/caldav/approval.h"

#include <boost/json.hpp>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/util/formatting.h"
#include "internal/common/util/mailnet/pages.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"

namespace orvo::engines::web::dav::caldav {

namespace mailstorage = plugins::mailstorage;
namespace tools = ui::tools;

namespace {

constexpr std::string_view kPageNotFound = "Страница не найдена";
constexpr std::string_view kEventNotFound = "Ивент не найден";

}  // namespace

orvo::Error GetEventsExternalApproval(router::Ctx& c) {
  const std::string token = c.Param("token");
  const std::string domain = common::util::mailnet::GetDomainFromSharedPageToken(token);
  auto plugin = mailstorage::GetPlugin<mailstorage::Events>(domain);
  if (!plugin) return tools::ServeError(c, plugin.error());
  // The outer result tells whether the storage could be read, the inner one whether a row exists,
  // so both are tested before the row is used.
  auto row = (*plugin)->GetEventsExternalApprovalDataByToken(c.Context(), domain, token);
  if (!row) return tools::ServeError(c, row.error());
  if (!*row) return tools::ServeStatus(c, 422, kPageNotFound);
  // The event id comes from the row and not from the request, so a token opens only the event it
  // was issued for.
  auto event = (*plugin)->GetEvent(c.Context(), domain, (*row)->EventId);
  if (!event) return tools::ServeError(c, event.error());
  if (!*event) return tools::ServeStatus(c, 422, kEventNotFound);
  auto shown = common::jsoncodec::ToValue(**event);
  // Works on the JSON copy and leaves the event itself alone. Erasing a missing key does nothing,
  // so the text must stay equal to the key ToValue writes; after a rename the contexts would be
  // sent without any error.
  shown.as_object().erase("ResourcesScriptsContexts");
  return tools::ServeData(
      c, boost::json::value(boost::json::object{{"event", std::move(shown)},
                                                {"ft_data", common::jsoncodec::ToValue(**row)}}));
}

orvo::Error SetEventsExternalApproval(router::Ctx& c) {
  const std::string token = c.Param("token");
  approvalAnswer answer;
  // An error carrying an HTTP code keeps its code and message; a different one becomes 400 with
  // its text.
  if (auto err = router::Bind(c, answer)) {
    const auto* h = router::AsHTTPError(err);
    return tools::ServeStatus(c, h ? h->Code() : 400, h ? h->Message() : err.Text());
  }
  const std::string domain = common::util::mailnet::GetDomainFromSharedPageToken(token);
  auto plugin = mailstorage::GetPlugin<mailstorage::Events>(domain);
  if (!plugin) return tools::ServeError(c, plugin.error());
  // A missing or unreadable zone counts as 0, which is UTC.
  const std::int64_t west = tools::Atoi(answer.timezone).value_or(0);
  types::EventExternalApprovalData row;
  row.Token = token;
  // The sign flips because the browser counts minutes west: -180 gives 3 and 300 gives -5. Integer
  // division drops a part of an hour, so -330 gives 5.
  row.Timezone = common::util::ConvertIntTzToString(static_cast<int>(west / -60));
  row.FtData = std::move(answer.intervals);
  row.Decline = false;
  if (auto err = (*plugin)->UpdateEventsExternalApproval(c.Context(), domain, row))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace orvo::engines::web::dav::caldav
