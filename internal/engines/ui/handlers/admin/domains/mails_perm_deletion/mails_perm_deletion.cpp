/*
 * Passes requests about a domain's permanent mail deletion to its storage plugin, which must offer
 * the PermDeletion interface. The job and its progress record live with the plugin; nothing is
 * kept here between the two calls.
 */
#include "internal/engines/ui/handlers/admin/domains/mails_perm_deletion/mails_perm_deletion.h"

#include "internal/engines/router/binder.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/types/directory.h"

namespace orvo::engines::ui::handlers::admin::domains::mails_perm_deletion {

namespace ms = plugins::mailstorage;

orvo::Error GetDeletion(Ctx& c) {
  auto p = ms::GetPlugin<ms::PermDeletion>(c.Param("domain"));
  if (!p) return tools::ServeError(c, p.error());
  auto info = (*p)->GetMailsPermDeletionInfo(c.Context(), c.Param("domain"));
  if (!info) return tools::ServeError(c, info.error());
  return tools::ServeData(c, *info);
}

// The posted filter is bound before the plugin is looked up, so an unreadable body starts nothing.
// Success means that the job was accepted, and its outcome has to be read through GetDeletion.
orvo::Error StartDeletion(Ctx& c) {
  types::MailsPermDeletionInfo in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  auto p = ms::GetPlugin<ms::PermDeletion>(c.Param("domain"));
  if (!p) return tools::ServeError(c, p.error());
  if (auto err = (*p)->StartMailsPermDeletion(tools::RootCtx(c), c.Param("domain"), in))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace orvo::engines::ui::handlers::admin::domains::mails_perm_deletion
