// The questions the LDAP user directory asks its directory: main addresses,
// quotas, alias and group expansion, group members and a user's groups.
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "internal/common/helpers/slices/slices.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/userdb/ldap/udb/conn.h"

namespace orvo::plugins::userdb::ldap::udb {

namespace trace = common::trace;
namespace util = common::util;
using common::Context;

// The addresses or group names met in one expansion, compared lower-cased,
// so that cycles in the directory end the walk.
class activeConn::Seen {
 public:
  // Answers address, quota and group questions by building LDAP filters from the settings record
  // and reading the entries Search returns. Looked-up values pass through EscapeFilter before they
  // enter a filter, while attribute names, classes and extra filters go in as configured. Group
  // and alias expansion call each other: a walk over a group's members may look up redirects,
  // which may walk further groups, and one Seen set passed by reference down the chain ends loops.
  // The climb from a user to upper groups uses its result list for that instead. A failed search
  // becomes the method's error, not an empty answer.
  bool Has(const std::string& s) const { return set_.count(util::ToLower(s)) > 0; }
  // True when s was not there yet.
  bool Add(const std::string& s) { return set_.insert(util::ToLower(s)).second; }

 private:
  std::set<std::string> set_;
};

namespace {

bool HasAt(std::string_view s) { return s.find('@') != std::string_view::npos; }

std::string Trimmed(const std::string& s) { return std::string(util::TrimSpace(s)); }

// Splits at sep, each piece trimmed.
std::vector<std::string> SplitTrim(std::string_view s, char sep) {
  auto out = Split(s, sep);
  for (auto& p : out) p = std::string(util::TrimSpace(p));
  return out;
}

// Compares without regard to case, because LDAP class names are case-insensitive and servers spell
// them differently. The entry must have been requested with objectClass among its attributes, or
// the answer is false.
bool HasClass(const Entry& e, const std::string& cls) {
  std::string want = util::ToLower(cls);
  for (const auto& v : e.Values("objectClass"))
    if (util::ToLower(v) == want) return true;
  return false;
}

}  // namespace

// The address is used as given, without the trimming UserByEmail does. The result is the mail
// value as the directory spells it, so its case can differ from the input.
orvo::Result<std::string> activeConn::NormalizeEmail(const Context& ctx, const std::string& email) {
  if (!HasAt(email)) return Fail(trace::Error("invalid email"));
  const LdapConnectionParams& p = *Params;
  auto found = Search(ctx, "",
                      withUserFilter(fmt::format("(&(objectClass={})({}={}))", p.UserObjectclass,
                                                 p.UserMailAttr, EscapeFilter(email))),
                      Scope::Subtree, {p.UserMailAttr});
  if (!found) return trace::Failure(found);
  // A first entry that shows no mail value (the server may withhold it)
  // names no address: it counts as not found.
  if (found->empty() || found->front().Attrs.empty() || found->front().Attrs[0].second.empty())
    return Fail(trace::Error("no user with this email"));
  // Only one attribute was requested, so the first position holds it whatever spelling of its name
  // the server sends back.
  return found->front().Attrs[0].second.front();
}

orvo::Result<std::string> activeConn::UserByEmail(const Context& ctx, const std::string& email) {
  std::string addr = Trimmed(email);
  if (!HasAt(addr)) return Fail(trace::Error("invalid email"));
  const LdapConnectionParams& p = *Params;
  auto found = Search(ctx, "",
                      withUserFilter(fmt::format("(&(objectClass={})({}={}))", p.UserObjectclass,
                                                 p.UserMailAttr, EscapeFilter(addr))),
                      Scope::Subtree, {p.UserMailAttr});
  if (!found) return trace::Failure(found);
  // An unknown user is an error here, while UserQuotaMB answers -1 for one.
  if (found->empty()) return Fail(trace::Error("no user with this email"));
  return found->front().First(p.UserMailAttr);
}

// The result -1 covers a source without a quota attribute, an unknown user and a user without a
// quota: the presence condition "(attr=*)" keeps the last out of the answer. A stored "-1" gives
// the same number.
orvo::Result<std::int64_t> activeConn::UserQuotaMB(const Context& ctx, const std::string& email) {
  std::string addr = Trimmed(email);
  if (!HasAt(addr)) return Fail(trace::Error("invalid email"));
  const LdapConnectionParams& p = *Params;
  // Without this return the empty name would put "(=*)" into the filter, which is not valid LDAP
  // syntax.
  if (p.UserQuotaAttr.empty()) return -1;
  auto found =
      Search(ctx, "",
             withUserFilter(fmt::format("(&(objectClass={})({}={})({}=*))", p.UserObjectclass,
                                        p.UserMailAttr, EscapeFilter(addr), p.UserQuotaAttr)),
             Scope::Subtree, {p.UserQuotaAttr});
  if (!found) return trace::Failure(found);
  if (found->empty()) return -1;
  std::string v = found->front().First(p.UserQuotaAttr);
  std::string_view digits = v;
  // One sign at most is allowed: "-5" leaves "5", but "+-5" leaves "-5", which fails the digit
  // test below.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  std::int64_t q = 0;
  bool ok = !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (ok) {
    // std::from_chars reads a minus sign but rejects a plus, so the plus is stepped over: "+500"
    // is parsed from the "5", "-1" from its sign. At least one digit was found by now, so v is not
    // empty and front() is allowed.
    const char* b = v.data() + (v.front() == '+' ? 1 : 0);
    auto r = std::from_chars(b, v.data() + v.size(), q);
    // A number too large for 64 bits, such as 9223372036854775808, passes the digit test but makes
    // from_chars report an error, so it ends as an invalid quota and not as a wrong number.
    ok = r.ec == std::errc() && r.ptr == v.data() + v.size();
  }
  if (!ok) return Fail(trace::Errorf("invalid quota value: {}", util::GoQuote(v)));
  return q;
}

// Finds the users that carry the address as an alternate and returns their main addresses,
// lower-cased. A switched-off feature or a string without "@" is an empty list and not an error,
// so callers can merge it with the other expansions.
orvo::Result<std::vector<std::string>> activeConn::FindAlternateAddress(const Context& ctx,
                                                                        const std::string& email) {
  const LdapConnectionParams& p = *Params;
  if (!p.EmailAlternate) return std::vector<std::string>{};
  std::string addr = Trimmed(email);
  if (!HasAt(addr)) return std::vector<std::string>{};
  auto found = Search(ctx, "",
                      withUserFilter(fmt::format("(&(objectClass={})({}={}))", p.UserObjectclass,
                                                 p.AlternateMailAttr, EscapeFilter(addr))),
                      Scope::Subtree, {p.UserMailAttr});
  if (!found) return trace::Failure(found);
  std::vector<std::string> out;
  for (const auto& e : *found)
    for (const auto& v : e.Values(p.UserMailAttr)) out.push_back(util::ToLower(util::TrimSpace(v)));
  return out;
}

// Returns where the aliases with this address lead, following each destination through groups,
// alternate addresses and further aliases. The caller's Seen set is extended on the way, so a set
// that already holds the address changes the answer.
orvo::Result<std::vector<std::string>> activeConn::FindRedirects(const Context& ctx,
                                                                 const std::string& email,
                                                                 Seen& seen) {
  const LdapConnectionParams& p = *Params;
  if (!p.EmailRedirect) return std::vector<std::string>{};
  std::string addr = Trimmed(email);
  if (!HasAt(addr)) return std::vector<std::string>{};
  auto found = Search(ctx, "",
                      fmt::format("(&(objectClass={})({}={}))", p.AliasObjectclass, p.AliasMailAttr,
                                  EscapeFilter(addr)),
                      Scope::Subtree, {p.AliasRedirectAttr});
  if (!found) return trace::Failure(found);
  // An address met before still gives its destinations, but they are not followed further. With
  // groups off, a@x to b@x and back to a@x ends so: the second visit to a@x returns b@x as it
  // stands.
  bool expand = seen.Add(addr);
  std::vector<std::string> out;
  for (const auto& e : *found) {
    for (const auto& value : e.Values(p.AliasRedirectAttr)) {
      // One attribute value may list several destinations, as in "a@x, b@x"; each value is
      // expanded and collected separately.
      auto dests = SplitTrim(util::TrimSpace(value), ',');
      common::helpers::slices::UniqueSlice<std::string> expanded;
      if (expand) {
        for (const auto& d : dests) {
          auto members = FindMembersByGroupEmail(ctx, d, seen);
          if (!members) return trace::Failure(members);
          expanded.Extend(*members);
          auto alts = FindAlternateAddress(ctx, d);
          if (!alts) return trace::Failure(alts);
          expanded.Extend(*alts);
          auto redirects = FindRedirects(ctx, d, seen);
          if (!redirects) return trace::Failure(redirects);
          expanded.Extend(*redirects);
        }
      }
      // Nothing is collected when the address was met before or no destination led anywhere; the
      // destinations of the value are then the answer themselves.
      if (!expanded.Get().empty()) {
        for (const auto& a : expanded.Get()) out.push_back(a);
      } else {
        for (const auto& d : dests) out.push_back(util::ToLower(d));
      }
    }
  }
  return out;
}

// Reads a member in up to two steps: a plain member name is first turned into a DN by a search,
// then the entry at that DN is read with the extra filters applied. No value means "skip this
// member", which callers must tell apart from an error.
orvo::Result<std::optional<Entry>> activeConn::resolveMember(const Context& ctx,
                                                             const std::string& value,
                                                             std::vector<std::string> attrs) {
  const LdapConnectionParams& p = *Params;
  std::string dn = value;
  if (!p.GroupMemberDn) {
    auto found = Search(ctx, "", fmt::format("({}={})", p.UserRDNAttr, EscapeFilter(value)),
                        Scope::Subtree, {"dn"});
    if (!found) return trace::Failure(found);
    if (found->empty()) return std::optional<Entry>{};
    // Only the first match counts when several entries share the name.
    dn = found->front().DN;
  }
  std::string filter = "(objectClass=*)";
  const auto& uf = p.UserAddSearchFilter;
  const auto& gf = p.GroupAddSearchFilter;
  // A member may be a user or a group, so passing either filter is enough. With U and G configured
  // the result is "(&(objectClass=*)(|UG))", with U alone "(&(objectClass=*)U)"; both must bring
  // their own parentheses.
  if (!uf.empty() && !gf.empty())
    filter = fmt::format("(&{}(|{}{}))", filter, uf, gf);
  else if (!uf.empty() || !gf.empty())
    filter = fmt::format("(&{}{})", filter, uf.empty() ? gf : uf);
  // objectClass is always requested because HasClass reads it from the returned entry. The check
  // below drops repeats, which occur when groups and users share one mail attribute.
  std::vector<std::string> list{"objectClass"};
  for (auto& a : attrs)
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(std::move(a));
  // A base search on the DN returns that one entry or none, so a member that fails the filter
  // looks the same as one that is gone.
  auto found = Search(ctx, dn, filter, Scope::Base, list);
  if (!found) return trace::Failure(found);
  if (found->empty()) return std::optional<Entry>{};
  return std::optional<Entry>(std::move(found->front()));
}

orvo::Error activeConn::eachMember(const Context& ctx, const std::string& keyAttr,
                                   const std::string& key, const MemberFunc& fn) {
  const LdapConnectionParams& p = *Params;
  // The presence condition on the member attribute leaves out groups without members. Several
  // groups may match the key, and the members of all of them are visited.
  auto groups = Search(
      ctx, "",
      withGroupFilter(fmt::format("(&(objectClass={})({}={})({}=*))", p.GroupObjectclass, keyAttr,
                                  EscapeFilter(util::ToLower(key)), p.GroupMemberAttr)),
      Scope::Subtree, {p.GroupMemberAttr});
  if (!groups) return trace::Trace(groups.error());
  for (const auto& g : *groups) {
    for (const auto& v : g.Values(p.GroupMemberAttr)) {
      // The key attribute is fetched along with the mail attribute so that fn can go on into a
      // nested group by the same kind of key.
      auto member = resolveMember(ctx, v, {keyAttr, p.UserMailAttr});
      if (!member) return trace::Trace(member.error());
      if (!*member) continue;
      if (auto err = fn(**member, HasClass(**member, p.GroupObjectclass))) return err;
    }
  }
  return nullptr;
}

// Appends the member addresses of the group to out, going down into nested groups depth first. The
// caller adds the starting address to seen beforehand, as this method adds just the addresses it
// meets below it.
orvo::Error activeConn::expandGroup(const Context& ctx, const std::string& email, Seen& seen,
                                    std::vector<std::string>& out) {
  const LdapConnectionParams& p = *Params;
  return eachMember(ctx, p.GroupMailAttr, email, [&](const Entry& m, bool group) -> orvo::Error {
    if (group) {
      std::string addr = m.First(p.GroupMailAttr);
      // A nested group is entered once: if g1@x contains g2@x and g2@x contains g1@x, the second
      // meeting with g1@x ends here.
      if (seen.Add(addr)) return expandGroup(ctx, addr, seen, out);
      return nullptr;
    }
    std::string addr = m.First(p.UserMailAttr);
    if (addr.empty()) return nullptr;
    // An alias is replaced by its destinations. If it has none, or redirects are switched off, its
    // own address is kept by the code below.
    if (seen.Add(addr) && HasClass(m, p.AliasObjectclass)) {
      auto dests = FindRedirects(ctx, addr, seen);
      if (!dests) return trace::Trace(dests.error());
      if (!dests->empty()) {
        out.insert(out.end(), dests->begin(), dests->end());
        return nullptr;
      }
    }
    // Reached also for an address met before, so out can hold repeats.
    out.push_back(addr);
    return nullptr;
  });
}

orvo::Result<std::vector<std::string>> activeConn::FindMembersByGroupEmail(const Context& ctx,
                                                                           const std::string& email,
                                                                           Seen& seen) {
  if (!Params->EmailGroups) return std::vector<std::string>{};
  std::string addr = Trimmed(email);
  if (!HasAt(addr)) return std::vector<std::string>{};
  std::vector<std::string> out;
  // A group already walked in this expansion adds nothing more. Adding the address before the walk
  // is also what stops a nested group that points back to it.
  if (!seen.Add(addr)) return out;
  if (auto err = expandGroup(ctx, addr, seen, out)) return trace::Failure(err);
  return out;
}

// Merges what the address means as a group, as an alternate address and as an alias, in that
// order. An address that is none of these gives an empty list.
orvo::Result<std::vector<std::string>> activeConn::ExpandAlias(const Context& ctx,
                                                               const std::string& alias) {
  // Two sets are needed: the group look-up records the address itself, and with a shared set
  // FindRedirects would take it as met before and return its destinations unexpanded.
  Seen groupSeen, redirectSeen;
  common::helpers::slices::UniqueSlice<std::string> all;
  auto members = FindMembersByGroupEmail(ctx, alias, groupSeen);
  if (!members) return trace::Failure(members);
  all.Extend(*members);
  auto alts = FindAlternateAddress(ctx, alias);
  if (!alts) return trace::Failure(alts);
  all.Extend(*alts);
  auto redirects = FindRedirects(ctx, alias, redirectSeen);
  if (!redirects) return trace::Failure(redirects);
  all.Extend(*redirects);
  return all.Get();
}

// Works like expandGroup, but nested groups are found and remembered by name, so a set used here
// holds names and must not be shared with an expansion by address.
orvo::Error activeConn::expandGroupByName(const Context& ctx, const std::string& name, Seen& seen,
                                          std::vector<std::string>& out) {
  const LdapConnectionParams& p = *Params;
  return eachMember(ctx, p.GroupNameAttr, name, [&](const Entry& m, bool group) -> orvo::Error {
    if (group) {
      std::string nested = m.First(p.GroupNameAttr);
      if (seen.Add(nested)) return expandGroupByName(ctx, nested, seen, out);
      return nullptr;
    }
    // Aliases get no treatment of their own here.
    std::string addr = m.First(p.UserMailAttr);
    if (!addr.empty()) out.push_back(addr);
    return nullptr;
  });
}

orvo::Result<std::vector<std::string>> activeConn::FindGroupMembersByGroupName(
    const Context& ctx, const std::string& name) {
  if (!Params->EmailGroups) return std::vector<std::string>{};
  Seen seen;
  // The starting name goes in first, so a nested group that contains it does not walk it again.
  seen.Add(name);
  std::vector<std::string> out;
  if (auto err = expandGroupByName(ctx, name, seen, out)) return trace::Failure(err);
  // A user who belongs to several of the nested groups was appended once for each, so repeats are
  // removed at the end.
  return common::helpers::slices::Unique(out);
}

// Climbs from the entry at dn to the groups above it and appends each group's name before the
// names above that group. out is both the result and the record of groups visited, so a call must
// start with the list of the same climb.
orvo::Error activeConn::upperGroup(const Context& ctx, const std::string& dn,
                                   std::vector<std::string>& out) {
  const LdapConnectionParams& p = *Params;
  // An entry without the attribute does not match the presence filter, so having no groups above
  // it shows as an empty answer.
  auto self = Search(ctx, dn, fmt::format("({}=*)", p.MemberofAttr), Scope::Base, {p.MemberofAttr});
  if (!self) return trace::Trace(self.error());
  if (self->empty()) return nullptr;
  for (const auto& g : self->front().Values(p.MemberofAttr)) {
    auto group = Search(ctx, g, withGroupFilter("(objectClass=*)"), Scope::Base,
                        {"dn", p.GroupNameAttr, p.MemberofAttr});
    if (!group) return trace::Trace(group.error());
    // A group that is gone or fails the extra group filter is skipped together with everything
    // reachable only through it.
    if (group->empty()) continue;
    const Entry& ge = group->front();
    std::string name = ge.First(p.GroupNameAttr);
    // This check ends cycles: if A is in B and B is in A, the climb from a user in A adds A, then
    // B, and stops on meeting A again.
    if (std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(name);
    // The attribute was fetched with the group, so a top-level group costs no further search.
    if (!ge.Values(p.MemberofAttr).empty())
      if (auto err = upperGroup(ctx, ge.DN, out)) return trace::Trace(err);
  }
  return nullptr;
}

// Has two ways to an answer. With a memberof attribute it climbs from the user and includes the
// groups above the user's own; otherwise it searches for groups that list the user, which gives
// direct membership alone. An unknown user has no groups and is not an error.
orvo::Result<std::vector<std::string>> activeConn::UserGroups(const Context& ctx,
                                                              const std::string& email) {
  const LdapConnectionParams& p = *Params;
  std::vector<std::string> out;
  if (p.MemberofAttr.empty() && p.GroupMemberAttr.empty()) return out;
  std::string addr = Trimmed(email);
  if (!HasAt(addr)) return out;
  if (!p.MemberofAttr.empty()) {
    // The filter asks for a memberof value, so a user in no group is not found and leaves with the
    // empty list, like an unknown one.
    auto user =
        Search(ctx, "",
               withUserFilter(fmt::format("(&(objectClass={})({}={})({}=*))", p.UserObjectclass,
                                          p.UserMailAttr, EscapeFilter(addr), p.MemberofAttr)),
               Scope::Subtree, {p.MemberofAttr});
    if (!user) return trace::Failure(user);
    if (user->empty()) return out;
    if (auto err = upperGroup(ctx, user->front().DN, out)) return trace::Failure(err);
    return out;
  }
  auto user =
      Search(ctx, "", withUserFilter(fmt::format("({}={})", p.UserMailAttr, EscapeFilter(addr))),
             Scope::Subtree, {"dn"});
  if (!user) return trace::Failure(user);
  if (user->empty()) return out;
  // The value must have the form in which groups store members: the full DN "uid=u1,ou=x", or just
  // "u1" when members are not kept by DN.
  std::string member = p.GroupMemberDn ? user->front().DN : FirstRDNValue(user->front().DN);
  auto groups = Search(ctx, "",
                       withGroupFilter(fmt::format("(&(objectClass={})({}={}))", p.GroupObjectclass,
                                                   p.GroupMemberAttr, EscapeFilter(member))),
                       Scope::Subtree, {p.GroupNameAttr});
  if (!groups) return trace::Failure(groups);
  common::helpers::slices::UniqueSlice<std::string> names;
  for (const auto& g : *groups) names.Add(g.First(p.GroupNameAttr));
  return names.Get();
}

namespace {

// Collects the first value of attr from the groups of the source. It stands outside the class and
// so uses the connection's public Search and Params.
orvo::Result<std::vector<std::string>> FirstValues(activeConn& c, const Context& ctx,
                                                   const std::string& attr) {
  const LdapConnectionParams& p = *c.Params;
  std::vector<std::string> out;
  if (!p.EmailGroups || p.GroupObjectclass.empty()) return out;
  std::string filter = fmt::format("(objectClass={})", p.GroupObjectclass);
  // The extra filter is joined as it stands and needs its own parentheses: class group and filter
  // "(a=b)" give "(&(objectClass=group)(a=b))".
  if (!p.GroupAddSearchFilter.empty())
    filter = fmt::format("(&{}{})", filter, p.GroupAddSearchFilter);
  auto groups = c.Search(ctx, "", filter, Scope::Subtree, {attr});
  if (!groups) return trace::Failure(groups);
  common::helpers::slices::UniqueSlice<std::string> set;
  for (const auto& g : *groups) set.Add(g.First(attr));
  return set.Get();
}

}  // namespace

orvo::Result<std::vector<std::string>> activeConn::GroupList(const Context& ctx) {
  return FirstValues(*this, ctx, Params->GroupNameAttr);
}

// Selects the same groups as GroupList but collects on its own, so positions in the two lists need
// not match.
orvo::Result<std::vector<std::string>> activeConn::GroupEmailList(const Context& ctx) {
  return FirstValues(*this, ctx, Params->GroupMailAttr);
}

}  // namespace orvo::plugins::userdb::ldap::udb
