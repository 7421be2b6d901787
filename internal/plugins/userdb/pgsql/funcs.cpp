/*
 * Answers questions about nested groups by walking them with one statement per step. ExpandAlias
 * goes down from a group to its members, UserGroups goes up from a user to the groups around it.
 * Both mark a group's ID before following it, which is what ends cycles. A failed statement ends
 * the whole call with its error, so callers do not get a partial list.
 */
#include "internal/plugins/userdb/pgsql/funcs.h"

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_set>

#include "internal/common/trace/trace.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/userdb/pgsql/sql.h"

namespace orvo::plugins::userdb::pgsql::funcs {

namespace trace = common::trace;
using Items = std::vector<std::string>;

// Three lookups run on the same address and their results are merged; a match in one does not skip
// the others. The set sorts and removes duplicates: a redirect to u1 and to a group that holds u1
// gives u1 once.
orvo::Result<Items> ExpandAlias(const Context& ctx, Pool& p, const std::string& sid,
                                const std::string& alias) {
  std::string em = common::util::tools::SplitEmail(alias).Email;
  std::set<std::string> out;
  // Shared by all the walks of one call, so a group reached through two destinations is read once.
  std::unordered_set<std::string> expanded;  // group ids
  auto got = p.Get(ctx, sid);
  if (!got) return trace::Failure(got);
  auto& db = **got;

  // A group's members into out, each group once so that cycles end.
  std::function<orvo::Error(const std::string&)> group = [&](const std::string& gid) {
    // Marked before its members are read: if A holds B and B holds A, the second visit to A
    // returns here without an error.
    if (!expanded.insert(gid).second) return orvo::Error();
    auto members = sql::GetGroupMemberIDs(ctx, db, gid);
    if (!members) return trace::Trace(members.error());
    for (const auto& uid : members->first) {
      auto main = sql::GetUserMainEmailByID(ctx, db, uid);
      if (!main) return trace::Trace(main.error());
      out.insert(*main);
    }
    // The first half of the pair holds user IDs, the second the IDs of nested groups.
    for (const auto& sub : members->second)
      if (auto err = group(sub)) return err;
    return orvo::Error();
  };

  auto destinations = sql::GetRedirectDestinationsByEmail(ctx, db, em);
  if (!destinations) return trace::Failure(destinations);
  for (const auto& d : *destinations) {
    auto gid = sql::GetGroupIDByEmail(ctx, db, d);
    if (!gid) return trace::Failure(gid);
    if (*gid) {
      if (auto err = group(**gid)) return trace::Failure(err);
    } else {
      // Kept as stored and not looked up as another redirect, so chains of redirects are not
      // followed.
      out.insert(d);
    }
  }
  auto gid = sql::GetGroupIDByEmail(ctx, db, em);
  if (!gid) return trace::Failure(gid);
  if (*gid)
    if (auto err = group(**gid)) return trace::Failure(err);
  auto owner = sql::GetUserMainEmailByAlternate(ctx, db, em);
  if (!owner) return trace::Failure(owner);
  if (*owner) out.insert(**owner);
  return Items(out.begin(), out.end());
}

orvo::Result<Items> UserGroups(const Context& ctx, Pool& p, const std::string& sid,
                               const std::string& email) {
  auto got = p.Get(ctx, sid);
  if (!got) return trace::Failure(got);
  auto& db = **got;
  auto uid = sql::GetUserIDByEmail(ctx, db, email);
  if (!uid) return trace::Failure(uid);
  // An unknown address is no error, it has no groups.
  if (uid->empty()) return Items{};
  std::unordered_set<std::string> found;
  Items names;
  // Up from a group to the groups that hold it, depth first.
  std::function<orvo::Error(const std::string&)> climb = [&](const std::string& gid) {
    auto parents = sql::GetGroupsContainsMemberGroupID(ctx, db, gid);
    if (!parents) return trace::Trace(parents.error());
    for (const auto& g : *parents) {
      // A group held by two others is named and climbed once.
      if (!found.insert(g.ID).second) continue;
      names.push_back(g.Name);
      if (auto err = climb(g.ID)) return err;
    }
    return orvo::Error();
  };
  auto direct = sql::GetGroupsContainsMemberUserID(ctx, db, *uid);
  if (!direct) return trace::Failure(direct);
  for (const auto& g : *direct) {
    // Climbing may already have met a direct group: with the user in A and B, and B holding A, the
    // climb from A has added B.
    if (!found.insert(g.ID).second) continue;
    names.push_back(g.Name);
    if (auto err = climb(g.ID)) return trace::Failure(err);
  }
  // The walk yields names in the order of discovery. Duplicates were dropped by ID, so two groups
  // of the same name both stay.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orvo::plugins::userdb::pgsql::funcs
