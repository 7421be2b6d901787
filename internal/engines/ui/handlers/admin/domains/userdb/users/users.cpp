/*
 * Binds the shared list, save and delete templates to the provider's user calls. Each function
 * passes a pointer to a member of udb::Admin, which the template calls on the provider found from
 * the path; Delete's body type is deduced from &deleteBody::Uid.
 */
#include "internal/engines/ui/handlers/admin/domains/userdb/users/users.h"

#include <memory>

#include "internal/common/trace/trace.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/handlers/admin/domains/userdb/userdb.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/types/directory.h"

namespace orvo::engines::ui::handlers::admin::domains::userdb::users {

namespace udb = plugins::userdb;

orvo::Error Get(Ctx& c) { return ServeList<types::User>(c, &udb::Admin::GetUsersList); }

orvo::Error Add(Ctx& c) { return ServeSave<types::User>(c, &udb::Admin::AddOrEditUser); }

orvo::Error Delete(Ctx& c) {
  return ServeDelete(c, &udb::Admin::DeleteUser, &deleteBody::Uid);
}

}  // namespace orvo::engines::ui::handlers::admin::domains::userdb::users
