/*
 * Reads and saves one per-user flag through the Folders plugin of the user's domain. The storage
 * keeps whether the folder is hidden while the page speaks of whether it is shown, so both
 * handlers negate the value and must stay in step.
 */
#include "internal/engines/ui/handlers/user/recovery_folder/recovery_folder.h"

#include <string>

#include "internal/engines/router/binder.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"

namespace orvo::engines::ui::handlers::user::recovery_folder {

namespace ms = plugins::mailstorage;

orvo::Error Get(Ctx& c) {
  const std::string domain = c.GetAs<std::string>("domain").value_or("");
  auto p = ms::GetPlugin<ms::Folders>(domain);
  if (!p) return tools::ServeError(c, p.error());
  auto hidden =
      (*p)->GetRecoveryHide(c.Context(), domain, c.GetAs<std::string>("user").value_or(""));
  if (!hidden) return tools::ServeError(c, hidden.error());
  // A stored hide flag of false is served as true.
  return tools::ServeData(c, !*hidden);
}

orvo::Error Save(Ctx& c) {
  // Show starts as false, so a save that leaves it unset hides the folder.
  showState in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  const std::string domain = c.GetAs<std::string>("domain").value_or("");
  auto p = ms::GetPlugin<ms::Folders>(domain);
  if (!p) return tools::ServeError(c, p.error());
  // Show = true is stored as hide = false, the inverse of what Get undoes.
  if (auto err = (*p)->SetRecoveryHide(c.Context(), domain,
                                       c.GetAs<std::string>("user").value_or(""), !in.Show))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace orvo::engines::ui::handlers::user::recovery_folder
