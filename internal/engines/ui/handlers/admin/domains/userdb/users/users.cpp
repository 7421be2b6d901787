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

orvo::Error Get(Ctx& c) {
  auto p = FindProvider<udb::Admin>(c.Param("domain"), c.Param("sid"));
  if (!p) return tools::ServeError(c, p.error());
  auto list = (*p)->GetUsersList(c.Context(), c.Param("sid"));
  if (!list) return tools::ServeError(c, list.error());
  auto out = ListToJson<types::User>(*list);
  if (!out) return tools::ServeError(c, out.error());
  return tools::ServeData(c, *out);
}

orvo::Error Add(Ctx& c) {
  auto rec = std::make_shared<types::User>();
  if (auto err = router::Bind(c, *rec)) return err;
  auto p = FindProvider<udb::Admin>(c.Param("domain"), c.Param("sid"));
  if (!p) return tools::ServeError(c, p.error());
  if (auto err = (*p)->AddOrEditUser(c.Context(), c.Param("sid"), std::any(rec)))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

orvo::Error Delete(Ctx& c) {
  deleteBody in;
  if (auto err = router::Bind(c, in)) return err;
  auto p = FindProvider<udb::Admin>(c.Param("domain"), c.Param("sid"));
  if (!p) return tools::ServeError(c, p.error());
  if (auto err = (*p)->DeleteUser(c.Context(), c.Param("sid"), in.Uid))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace orvo::engines::ui::handlers::admin::domains::userdb::users
