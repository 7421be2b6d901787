/*
 * Answers the redirect routes by passing the provider's list, save and delete methods to the
 * shared helpers, which do the rest of the work.
 */
#include "internal/engines/ui/handlers/admin/domains/userdb/redirects/redirects.h"

#include <memory>

#include "internal/common/trace/trace.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/handlers/admin/domains/userdb/userdb.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/types/directory.h"

namespace orvo::engines::ui::handlers::admin::domains::userdb::redirects {

namespace udb = plugins::userdb;

orvo::Error Get(Ctx& c) { return ServeList<types::Redirect>(c, &udb::Admin::GetRedirectsList); }

orvo::Error Add(Ctx& c) { return ServeSave<types::Redirect>(c, &udb::Admin::AddOrEditRedirect); }

// The body type is deduced from the member pointer, which also names the field holding the id.
orvo::Error Delete(Ctx& c) {
  return ServeDelete(c, &udb::Admin::DeleteRedirect, &deleteBody::Rid);
}

}  // namespace orvo::engines::ui::handlers::admin::domains::userdb::redirects
