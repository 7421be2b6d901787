/*
 * Lets a user list, grant and withdraw access to their own mailbox. The handlers take the domain
 * and the owner from the request context, pick that domain's Delegation plugin and leave the
 * storing to it. Add and Delete then send a notice about the change. A failure at any step ends
 * the request with that error, so the notice comes only after the storage accepted the change.
 */
#include "internal/engines/ui/handlers/user/mailbox_shared_access/mailbox_shared_access.h"

#include <boost/describe.hpp>

#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/extensions/notify/notify.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/handlers/sharing/sharing.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"

namespace orvo::engines::ui::handlers::user::mailbox_shared_access {

namespace ms = plugins::mailstorage;
namespace trace = common::trace;
using sharing::Side;

namespace {

constexpr const char* kKind = "почтовый ящик";

struct grant {
  std::string AccessTo;
  std::string Type;
};
BOOST_DESCRIBE_STRUCT(grant, (), (AccessTo, Type))

struct revocation {
  // AccessTo and Type name one grant, while Search is bound from the query string and selects by
  // text instead.
  std::string AccessTo;
  std::string Type;
  std::string Search;
};
BOOST_DESCRIBE_STRUCT(revocation, (), (AccessTo, Type, Search))
ORVO_BIND(revocation, {"Search", router::Query, "search"})

orvo::Result<std::shared_ptr<ms::Delegation>> PluginOf(const Ctx& c) {
  // The plugin is looked up for each request by the user's domain, so different domains may be
  // served by different storages.
  auto p = ms::GetPlugin<ms::Delegation>(sharing::Domain<Side::User>(c));
  if (!p) return trace::Failure(p);
  return p;
}

}  // namespace

orvo::Error Get(Ctx& c) {
  auto p = PluginOf(c);
  if (!p) return tools::ServeError(c, p.error());
  auto page =
      (*p)->MailboxSharedAccessList(c.Context(), sharing::Domain<Side::User>(c), sharing::Acting(c),
                                    c.QueryParam("type"), sharing::Paging(c));
  if (!page) return tools::ServeError(c, page.error());
  // Total goes out beside the items because the plugin was asked for one page only.
  return sharing::ServeList(c, page->Items, page->Total);
}

orvo::Error Add(Ctx& c) {
  grant in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  // Both fields are required, and the request is refused before the storage is looked up.
  if (in.Type.empty() || in.AccessTo.empty()) return tools::ServeStatus(c, 422, "empty request");
  const bool group = in.Type == "group";
  if (!group) in.AccessTo = common::util::ToLower(in.AccessTo);
  const std::string domain = sharing::Domain<Side::User>(c), owner = sharing::Acting(c);
  auto p = PluginOf(c);
  if (!p) return tools::ServeError(c, p.error());
  if (auto err = (*p)->AddMailboxSharedAccess(c.Context(), domain, owner, in.AccessTo, in.Type))
    return tools::ServeError(c, err);
  // The last argument is the text of the right granted; Delete passes an empty one for a
  // withdrawal.
  if (auto err = mail::extensions::notify::NotifySharedAccess(
          c.Context(), domain, owner, in.AccessTo, group, kKind, owner, "полный доступ"))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

orvo::Error Delete(Ctx& c) {
  // Unlike in Add, an empty AccessTo is let through, since a removal may go by Search or by Type
  // alone.
  revocation in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  const std::string domain = sharing::Domain<Side::User>(c), owner = sharing::Acting(c);
  auto p = PluginOf(c);
  if (!p) return tools::ServeError(c, p.error());
  if (auto err = (*p)->DeleteMailboxSharedAccess(c.Context(), domain, owner, in.AccessTo, in.Type,
                                                 in.Search))
    return tools::ServeError(c, err);
  // Without a name (a removal by search or of the whole kind) the notice
  // has nobody to tell.
  if (auto err = mail::extensions::notify::NotifySharedAccess(
          c.Context(), domain, owner, in.AccessTo, in.Type == "group", kKind, owner, ""))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace orvo::engines::ui::handlers::user::mailbox_shared_access
