/*
 * Answers the group routes by passing methods of the provider's administration interface to shared
 * helpers. The two membership routes share one template, which binds the ids and the action, finds
 * the provider and calls the add or the remove method it was given.
 */
#include "internal/engines/ui/handlers/admin/domains/userdb/groups/groups.h"

#include <memory>

#include "internal/common/trace/trace.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/handlers/admin/domains/userdb/userdb.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/plugins/userdb/iface.h"
#include "internal/types/directory.h"

namespace orvo::engines::ui::handlers::admin::domains::userdb::groups {

namespace udb = plugins::userdb;

orvo::Error Get(Ctx& c) { return ServeList<types::GroupWithMembers>(c, &udb::Admin::GetGroupsList); }

orvo::Error Add(Ctx& c) { return ServeSave<types::Group>(c, &udb::Admin::AddOrEditGroup); }

// The member pointer tells ServeDelete which field of the body holds the id.
orvo::Error Delete(Ctx& c) {
  return ServeDelete(c, &udb::Admin::DeleteGroup, &deleteBody::Gid);
}

namespace {

template <class Add, class Remove>
orvo::Error Members(Ctx& c, Add add, Remove remove) {
  membership in;
  if (auto err = router::Bind(c, in)) return err;
  // Refused before the provider is looked up, so it never receives an empty list.
  if (in.Ids.empty()) return tools::ServeError(c, common::trace::Error("Empty ids"));
  auto p = FindProvider<udb::Admin>(c.Param("domain"), c.Param("sid"));
  if (!p) return tools::ServeError(c, p.error());
  orvo::Error err;
  // Any other action calls neither method and still gets the plain success reply.
  if (in.Action == "add")
    err = ((**p).*add)(c.Context(), c.Param("sid"), c.Param("gid"), in.Ids);
  else if (in.Action == "delete")
    err = ((**p).*remove)(c.Context(), c.Param("sid"), c.Param("gid"), in.Ids);
  if (err) return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace

orvo::Error MemberUser(Ctx& c) {
  return Members(c, &udb::Admin::AddUserToGroup, &udb::Admin::RemoveUserFromGroup);
}

// Here the ids name groups, which become or cease to be members of the group in the path.
orvo::Error MemberGroup(Ctx& c) {
  return Members(c, &udb::Admin::AddGroupToGroup, &udb::Admin::RemoveGroupFromGroup);
}

}  // namespace orvo::engines::ui::handlers::admin::domains::userdb::groups
