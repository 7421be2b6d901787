/*
 * Answers questions about users, groups and address lists by asking the providers of a mail domain
 * in turn. GetPlugins picks the providers for the interface needed, and its failure is passed on,
 * save in ExpandAlias, which keeps the address as final. First-success functions leave their loop
 * at the first usable answer, while GroupsUnion and GetGALObjects collect from the whole set.
 * Expansion holds the state of one ExpandAlias call and recurses across local domains.
 * GetUserQuota builds on UserQuotaMB and falls back on the mail storage's default.
 */
#include "internal/plugins/userdb/fanout.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/common/helpers/slices/slices.h"
#include "internal/common/journal/journal.h"
#include "internal/common/rawmessage/address.h"
#include "internal/common/trace/trace.h"
#include "internal/common/unavailable.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/userdb/user_quota.h"

namespace orvo::plugins::userdb {

namespace trace = common::trace;
namespace util = common::util;
namespace slices = common::helpers::slices;
namespace journal = common::journal;
using util::tools::SplitEmail;

namespace {

using Items = std::vector<std::string>;

void Log(const orvo::Error& err) { journal::Debug(trace::Trace(err)); }

// Runs fn under a context of the provider deadline, released on return.
template <class Fn>
auto WithDeadline(const Context& ctx, Fn&& fn) {
  // Derived from ctx, so the call also ends when the caller's own context does.
  auto [pctx, cancel] = common::WithTimeout(ctx, kProviderTimeout);
  // Held by value, so the answer outlives the cancel() that follows. fn must be done with pctx
  // when it returns.
  auto out = fn(pctx);
  cancel();
  return out;
}

// A name that cannot be had becomes an empty string, since it only labels debug lines.
std::string Name(base::Plugin& p, const Context& ctx) {
  auto n = p.GetName(ctx);
  return n ? *n : std::string();
}

// The filter for the address list functions. A domain whose providers are all filtered out gives
// an empty set, not an error.
std::vector<Filter> InGal() {
  return {[](const types::UserDBProviderMetaHolder& m) { return m.GetUseInGal(); }};
}

Items SortedUnique(const Items& in) {
  auto out = slices::Unique(in);
  // Compares bytes, so capitals come first: {"beta", "alpha", "Alpha"} becomes Alpha, alpha, beta.
  std::sort(out.begin(), out.end());
  return out;
}

// The first non-empty answer of a first-success look-up by address.
template <class Call>
orvo::Result<std::string> FirstAnswer(const Context& ctx, const std::string& email, Call&& call) {
  auto providers = GetPlugins<Addresses>(SplitEmail(email).Domain);
  if (!providers) return trace::Failure(providers);
  // A provider that failed might have known the address: then nobody can
  // say that there is no such user, and its failure is the answer.
  orvo::Error failed;
  for (const auto& [sid, p] : *providers) {
    auto r = WithDeadline(ctx, [&](const Context& pctx) { return call(*p, pctx, sid); });
    if (!r) {
      Log(r.error());
      // "No user" is a proper answer and does not count as a failure. Of the real failures the
      // first is kept: if one provider is down and the next says "no user", the caller gets the
      // first one's error.
      if (!failed && trace::UnTrace(r.error()).Text() != NoUserWithThisEmail) failed = r.error();
      continue;
    }
    // An empty string without an error also means that the provider does not know the address, so
    // the loop goes on.
    if (!r->empty()) return *r;
  }
  if (failed) return Fail(trace::Trace(failed));
  return Fail(trace::Error(std::string(NoUserWithThisEmail)));
}

}  // namespace

orvo::Result<AuthResult> Auth(const Context& ctx, const std::string& username,
                              const std::string& password, bool checkMaster) {
  auto providers = GetPlugins<Login>(SplitEmail(username).Domain);
  if (!providers) return trace::Failure(providers);
  // A provider that did not answer in time or could not be reached may
  // hold the user: without another provider's yes, the login is then not
  // refused but unavailable, so that no client reads it as a wrong password.
  orvo::Error unavailable;
  for (const auto& [sid, p] : *providers) {
    // WithDeadline does not fit here: pctx is still needed after the call, for the expiry test and
    // for GetDesc.
    auto [pctx, cancel] = common::WithTimeout(ctx, kProviderTimeout);
    auto r = p->Auth(pctx, sid, username, password, checkMaster);
    // True when this provider used up its own time while the caller is still waiting. If the
    // caller's context has ended too, the expiry says nothing about the provider. Read before
    // cancel(), while pctx still shows how the call left it.
    bool expired = pctx.Err() == common::ErrDeadlineExceeded && !ctx.Done();
    if (checkMaster) {
      auto desc = p->GetDesc(pctx);
      // A failed call is logged as Authed false and IsMaster false; its error gets a line of its
      // own below.
      AuthResult shown = r ? *r : AuthResult{};
      journal::Debug(fmt::format(
          "Auth checked for master-user. Plugin: {}. SID: {}. User: {}. Authed: {}. IsMaster: {}",
          desc ? *desc : std::string(), sid, username, shown.Ok, shown.IsMaster));
    }
    cancel();
    if (!r) {
      Log(r.error());
      // The first such failure is kept. The wrapper carries both the provider's error and
      // ErrUnavailable, so trace::Is can find either, while the text stays the provider's.
      if (!unavailable && (expired || trace::Is(r.error(), common::ErrUnavailable)))
        unavailable = orvo::Error(std::make_shared<orvo::WrapError>(
            r.error().Text(), std::vector<orvo::Error>{r.error(), common::ErrUnavailable}));
      continue;
    }
    // A refusal does not end the loop, because a later provider may hold the same address with
    // another password.
    if (r->Ok) return *r;
  }
  if (unavailable) return trace::Failure(unavailable);
  return AuthResult{};
}

orvo::Result<std::string> UserByEmail(const Context& ctx, const std::string& email) {
  auto r = FirstAnswer(ctx, email, [&](Addresses& p, const Context& pctx, const std::string& sid) {
    return p.UserByEmail(pctx, sid, email);
  });
  if (!r) return trace::Failure(r);
  return util::ToLower(*r);
}

orvo::Result<std::string> NormalEmail(const Context& ctx, const std::string& email) {
  auto r = FirstAnswer(ctx, email, [&](Addresses& p, const Context& pctx, const std::string& sid) {
    return p.NormalEmail(pctx, sid, email);
  });
  if (!r) return trace::Failure(r);
  return r;
}

orvo::Result<std::vector<std::string>> GetGroupMembers(const Context& ctx,
                                                       const std::string& domain,
                                                       const std::string& group) {
  auto providers = GetPlugins<Groups>(domain);
  if (!providers) return trace::Failure(providers);
  for (const auto& [sid, p] : *providers) {
    auto r = WithDeadline(
        ctx, [&](const Context& pctx) { return p->GetGroupMembers(pctx, sid, group); });
    if (!r) {
      Log(r.error());
      continue;
    }
    // An empty list counts as "group not known here" and lets the next provider answer.
    if (!r->empty()) {
      std::sort(r->begin(), r->end());
      return r;
    }
  }
  return Items{};
}

orvo::Result<std::shared_ptr<types::GALObjectInfo>> GetObjectInfo(const Context& ctx,
                                                                  const std::string& domain,
                                                                  const std::string& user) {
  auto providers = GetPlugins<AddressList>(domain, InGal());
  if (!providers) return trace::Failure(providers);
  for (const auto& [sid, p] : *providers) {
    auto r = WithDeadline(
        ctx, [&](const Context& pctx) { return p->GetGALObjectInfo(pctx, sid, user); });
    if (!r) {
      Log(r.error());
      continue;
    }
    // A null pointer without an error means that this provider has no entry for the user.
    if (*r) return r;
  }
  return std::shared_ptr<types::GALObjectInfo>();
}

namespace {

// Asks the whole set and merges. A provider that fails adds nothing and is logged, so the union
// can be partial without the caller seeing an error.
template <class Call>
orvo::Result<Items> GroupsUnion(const Context& ctx, const std::string& domain, Call&& call) {
  auto providers = GetPlugins<Groups>(domain);
  if (!providers) return trace::Failure(providers);
  Items all;
  for (const auto& [sid, p] : *providers) {
    auto r = WithDeadline(ctx, [&](const Context& pctx) { return call(*p, pctx, sid); });
    if (!r) {
      Log(r.error());
      continue;
    }
    all.insert(all.end(), r->begin(), r->end());
  }
  return SortedUnique(all);
}

}  // namespace

orvo::Result<std::vector<std::string>> GetDomainGroupsNames(const Context& ctx,
                                                            const std::string& domain) {
  auto r = GroupsUnion(ctx, domain, [](Groups& p, const Context& pctx, const std::string& sid) {
    return p.GetGroupNameList(pctx, sid);
  });
  if (!r) return trace::Failure(r);
  return r;
}

orvo::Result<std::vector<std::string>> GetDomainGroupsEmails(const Context& ctx,
                                                             const std::string& domain) {
  auto r = GroupsUnion(ctx, domain, [](Groups& p, const Context& pctx, const std::string& sid) {
    return p.GetGroupEmailList(pctx, sid);
  });
  if (!r) return trace::Failure(r);
  return r;
}

orvo::Result<std::vector<std::string>> GetUserGroups(const Context& ctx,
                                                     const std::string& address) {
  // The lower-cased form serves both the domain look-up and the providers, whose tables may
  // compare exact text.
  std::string email = util::ToLower(address);
  auto r = GroupsUnion(ctx, SplitEmail(email).Domain,
                       [&](Groups& p, const Context& pctx, const std::string& sid) {
                         return p.GetUserGroups(pctx, sid, email);
                       });
  if (!r) return trace::Failure(r);
  return r;
}

orvo::Result<std::vector<std::shared_ptr<types::GALObjectInfo>>> GetGALObjects(
    const Context& ctx, const std::string& domain) {
  auto providers = GetPlugins<AddressList>(domain, InGal());
  if (!providers) return trace::Failure(providers);
  std::vector<std::shared_ptr<types::GALObjectInfo>> out;
  // Keyed by the object's address, not its contents, so two equal entries held in separate objects
  // both stay. The bare pointers remain valid because out owns the objects.
  std::unordered_set<const types::GALObjectInfo*> seen;
  for (const auto& [sid, p] : *providers) {
    auto r =
        WithDeadline(ctx, [&](const Context& pctx) { return p->GetGALAllObjectsInfos(pctx, sid); });
    if (!r) {
      Log(r.error());
      continue;
    }
    // Null entries are dropped here. The pointer goes into seen before the entry is moved from.
    for (auto& e : *r)
      if (e && seen.insert(e.get()).second) out.push_back(std::move(e));
  }
  return out;
}

orvo::Result<std::vector<std::string>> GetGALObjectsUniqueEmails(const Context& ctx,
                                                                 const std::string& domain) {
  auto objects = GetGALObjects(ctx, domain);
  if (!objects) return trace::Failure(objects);
  Items emails;
  // No null check is needed, as GetGALObjects keeps no null entries.
  for (const auto& o : *objects) emails.push_back(o->Email);
  return slices::Unique(emails);
}

namespace {

// One call of ExpandAlias: what it found, what it has expanded, and the
// local domains as they were when it started.
struct Expansion {
  // A reference, so an Expansion must not outlive the call that made it.
  const Context& ctx;
  // Lower-cased domain names, to match the lower-cased domain Destination looks up.
  std::set<std::string> local;
  // A set, so an address reached along several paths appears once and the answer comes out in byte
  // order.
  std::set<std::string> result;
  std::unordered_set<std::string> expanded;

  void Expand(const std::string& em) {
    if (!expanded.insert(util::ToLower(em)).second) return;
    auto parts = SplitEmail(em);
    auto providers = GetPlugins<Addresses>(parts.Domain);
    if (!providers) {
      journal::Debug(fmt::format("failed to get providers by email ({}): {}", em,
                                 trace::Trace(providers.error())));
      result.insert(em);
      return;
    }
    // An address outside the local domains is final even when its domain has providers.
    if (providers->empty() || !local.count(parts.Domain)) {
      result.insert(em);
      return;
    }
    // The loop does not stop at the first answer: what the providers of the domain find adds up in
    // result.
    for (const auto& [sid, p] : *providers) {
      std::string name = Name(*p, ctx);
      // One deadline covers ExpandAlias and the NormalEmail fallback together. Addresses expanded
      // further down get fresh deadlines, since Expand starts from ctx again.
      auto [pctx, cancel] = common::WithTimeout(ctx, kProviderTimeout);
      auto list = p->ExpandAlias(pctx, sid, em);
      if (list && !list->empty()) {
        for (const auto& a : *list) Destination(a, parts.Domain, name);
      } else {
        if (!list)
          journal::Debug(fmt::format("failed to get expanded emails ([]): {}, plugin_name: {}",
                                     trace::Trace(list.error()), name));
        auto normal = p->NormalEmail(pctx, sid, em);
        if (!normal)
          journal::Debug(fmt::format("failed to normalize email ({}): {}, plugin_name: {}", em,
                                     trace::Trace(normal.error()), name));
        else if (!normal->empty())
          result.insert(*normal);
      }
      cancel();
    }
  }

  // One address a provider expanded em (of domain) into.
  void Destination(const std::string& a, const std::string& domain, const std::string& name) {
    // The parsed form only serves to check the address and find its domain; what goes into result
    // is the provider's text. Exactly one '@' is required, otherwise the entry is logged and
    // dropped.
    auto parsed = common::rawmessage::ParseAddress(a);
    auto at = parsed ? parsed->Address.find('@') : std::string::npos;
    if (!parsed || at == std::string::npos ||
        parsed->Address.find('@', at + 1) != std::string::npos) {
      journal::Debug(
          fmt::format("invalid email in expanded address list: {}, plugin_name: {}", a, name));
      return;
    }
    // An address in the domain just expanded is taken as final without another round, one in a
    // different local domain is expanded in turn, and a remote one is final.
    std::string d = util::ToLower(parsed->Address.substr(at + 1));
    if (d == domain)
      result.insert(a);
    else if (local.count(d))
      Expand(a);
    else
      result.insert(a);
  }
};

}  // namespace

orvo::Result<std::vector<std::string>> ExpandAlias(const Context& ctx, const std::string& alias) {
  Expansion ex{ctx, {}, {}, {}};
  for (const auto& d : mailstorage::GetLocalDomains()) ex.local.insert(util::ToLower(d));
  ex.Expand(alias);
  // An address that is its own main address, or was kept as final, put itself into result. Taking
  // it out makes the answer empty, which tells the caller that nothing was expanded.
  ex.result.erase(alias);
  return Items(ex.result.begin(), ex.result.end());
}

orvo::Result<std::int64_t> UserQuotaMB(const Context& ctx, const std::string& mailDomain,
                                       const std::string& email, bool checkUser) {
  auto providers = GetPlugins<Addresses>(mailDomain);
  if (!providers) return trace::Failure(providers);
  for (const auto& [sid, p] : *providers) {
    // A provider that answers both questions at once is asked once.
    if (auto* both = dynamic_cast<UserQuotaLookup*>(p.get())) {
      auto known = both->KnownUserQuotaMB(ctx, sid, email);
      if (!known) {
        // "No user" is the normal answer of a provider that does not hold the address, so it
        // leaves no debug line.
        if (trace::UnTrace(known.error()).Text() != NoUserWithThisEmail) Log(known.error());
        continue;
      }
      if (known->User.empty()) continue;
      // Returned even when negative: the user is known here, so later providers are not asked.
      return known->QuotaMB;
    }
    // Asked before the quota because a negative quota alone does not tell an unknown user from one
    // without a quota of its own.
    auto user = p->UserByEmail(ctx, sid, email);
    if (!user) {
      if (trace::UnTrace(user.error()).Text() != NoUserWithThisEmail) Log(user.error());
      continue;
    }
    if (user->empty()) continue;
    auto q = p->UserQuotaMB(ctx, sid, email);
    if (!q) {
      Log(q.error());
      continue;
    }
    return q;
  }
  if (checkUser) return Fail(trace::Error(std::string(NoUserWithThisEmail)));
  return -1;
}

orvo::Result<std::int64_t> GetUserQuota(const Context& ctx, const std::string& domain,
                                        const std::string& user, bool checkUser) {
  auto q = UserQuotaMB(ctx, domain, user, checkUser);
  if (!q) return trace::Failure(q);
  // Zero is a quota in its own right and stays; only a negative value takes the storage's default.
  if (*q < 0) {
    auto storage = mailstorage::GetPlugin<mailstorage::StorageSettings>(domain);
    if (!storage) return trace::Failure(storage);
    auto dflt = (*storage)->GetDefaultQuota(domain);
    if (!dflt) return trace::Failure(dflt);
    q = *dflt;
  }
  // Megabytes to KiB: 100 becomes 102400, and a default of 51200 becomes 52428800.
  return *q << 10;
}

}  // namespace orvo::plugins::userdb
