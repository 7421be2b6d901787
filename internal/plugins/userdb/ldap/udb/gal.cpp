// The global address list as the directory answers it: users, groups and
// aliases with the attributes the provider maps to the entry record.
#include <fmt/format.h>

#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/userdb/ldap/udb/conn.h"

namespace orvo::plugins::userdb::ldap::udb {

namespace trace = common::trace;
namespace util = common::util;
using common::Context;

namespace {

// Builds one LDAP filter per kind of address-list entry and turns the entries found into
// GALObjectInfo records. The three per-kind finders differ in the class, mail attribute and Kind
// they hand to galFind, which does the searching and the mapping; groups and aliases answer with
// an empty list when their feature is off or has no class. An empty address means no address
// condition, which is how the full listing reuses the same finders. Both combined look-ups run
// users, then groups, then aliases, and stop at the first error.
enum Kind { User = 0, Group = 1, Alias = 2 };

// The first value of attr, or empty when attr names no attribute.
std::string Optional(const Entry& e, const std::string& attr) {
  return attr.empty() ? std::string() : e.First(attr);
}

}  // namespace

orvo::Result<activeConn::GALList> activeConn::galFind(const Context& ctx, const std::string& email,
                                                      const std::string& objectClass,
                                                      const std::string& mailAttr, int kind) {
  const LdapConnectionParams& p = *Params;
  // The outer parentheses come with the Search call, so conditions can be appended here. Class
  // person, GALObjectsFilter "a=b", mail attribute mail and address u@x give
  // "(&(objectClass=person)(a=b)(mail=u@x))", so GALObjectsFilter has to be written without outer
  // parentheses of its own.
  std::string filter = fmt::format("&(objectClass={})", objectClass);
  if (!p.GALObjectsFilter.empty()) filter += fmt::format("({})", p.GALObjectsFilter);
  if (!email.empty()) {
    std::string addr(util::TrimSpace(email));
    // An address of blanks alone is not the empty address: it trims to nothing, has no "@" and
    // fails here instead of listing everything.
    if (addr.find('@') == std::string::npos) return Fail(trace::Errorf("invalid email: {}", addr));
    filter += fmt::format("({}={})", mailAttr, EscapeFilter(addr));
  }
  auto found = Search(ctx, p.ConnectBaseDN, fmt::format("({})", filter), Scope::Subtree, {});
  if (!found) return trace::Failure(found);
  GALList out;
  for (const auto& e : *found) {
    auto info = std::make_shared<types::GALObjectInfo>();
    if (kind == User) {
      info->DisplayName = Optional(e, p.GALUserNameAttr);
      info->Email = Optional(e, p.GALUserEmailAttr);
      // Entries without a name or an address are dropped, so the result can be shorter than the
      // server's answer.
      if (info->DisplayName.empty() || info->Email.empty()) continue;
      // One value holds all the alternates: "a@x;;b@x" gives two, as the empty piece is left out.
      if (!p.GALUserAltEmailAttr.empty())
        for (auto& part : Split(e.First(p.GALUserAltEmailAttr), ';'))
          if (!part.empty()) info->AltEmails.push_back(std::move(part));
      info->Phone = Optional(e, p.GALUserPhoneAttr);
      info->Photo = Optional(e, p.GALUserPhotoAttr);
      info->Birthday = Optional(e, p.GALUserBirthdayAttr);
      info->Address = Optional(e, p.GALUserAddressAttr);
      info->Organization = Optional(e, p.GALUserOrganizationAttr);
      info->Role = Optional(e, p.GALUserRoleAttr);
    } else {
      info->DisplayName = Optional(e, kind == Group ? p.GALGroupNameAttr : p.GALAliasNameAttr);
      info->Email = Optional(e, kind == Group ? p.GALGroupEmailAttr : p.GALAliasEmailAttr);
      if (info->DisplayName.empty() || info->Email.empty()) continue;
    }
    out.push_back(std::move(info));
  }
  return out;
}

orvo::Result<activeConn::GALList> activeConn::GALFindUser(const Context& ctx,
                                                          const std::string& email) {
  return galFind(ctx, email, Params->UserObjectclass, Params->UserMailAttr, User);
}

orvo::Result<activeConn::GALList> activeConn::GALFindGroup(const Context& ctx,
                                                           const std::string& email) {
  if (!Params->EmailGroups || Params->GroupObjectclass.empty()) return GALList{};
  return galFind(ctx, email, Params->GroupObjectclass, Params->GroupMailAttr, Group);
}

orvo::Result<activeConn::GALList> activeConn::GALFindAlias(const Context& ctx,
                                                           const std::string& email) {
  if (!Params->EmailRedirect || Params->AliasObjectclass.empty()) return GALList{};
  return galFind(ctx, email, Params->AliasObjectclass, Params->AliasMailAttr, Alias);
}

orvo::Result<activeConn::GALList> activeConn::GetGALAllUsersInfos(const Context& ctx) {
  GALList out;
  for (auto find :
       {&activeConn::GALFindUser, &activeConn::GALFindGroup, &activeConn::GALFindAlias}) {
    // The empty address selects every entry of the kind. A failure discards the parts already
    // gathered, so a caller gets the whole list or an error.
    auto part = (this->*find)(ctx, "");
    if (!part) return trace::Failure(part);
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

orvo::Result<std::shared_ptr<types::GALObjectInfo>> activeConn::GetGALObjectInfo(
    const Context& ctx, const std::string& email) {
  for (auto find :
       {&activeConn::GALFindUser, &activeConn::GALFindGroup, &activeConn::GALFindAlias}) {
    auto part = (this->*find)(ctx, email);
    if (!part) return trace::Failure(part);
    // The order of the finders decides between kinds: an address held by both a user and a group
    // gives the user.
    if (!part->empty()) return part->front();
  }
  return std::shared_ptr<types::GALObjectInfo>();
}

}  // namespace orvo::plugins::userdb::ldap::udb
