/*
 * Keeps the subscription list of one mailbox through the sql functions. NewSubscription adds rows
 * for INBOX and the default folders before it hands the object out; from then on Subscribe and
 * Unsubscribe change single names, and Subscribed reads the rows afresh and merges in the shared
 * folders. The object shares ownership of the pool until Close drops it, after which the other
 * three methods return ErrClosed.
 */
#include "internal/plugins/mailstorage/pgsql2/subscription/subscription.h"

#include <algorithm>
#include <set>

#include "internal/common/helpers/helpers.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/shared_folders/shared_folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/subscription.h"

namespace orvo::plugins::mailstorage::pgsql2::subscription {

namespace trace = common::trace;

namespace {

// "closed subscription list".
const orvo::Error ErrClosed = orvo::NewError("closed subscription list");

}  // namespace

orvo::Result<std::shared_ptr<types::ImapSubscription>> NewSubscription(
    const Context& ctx, const std::string& sdbPluginRoot, const std::string& domain,
    const std::string& prefix, std::shared_ptr<pool::Pool> pools, const std::string& email) {
  // The names are read before the pool is moved into the second overload, which does the rest.
  auto names = sql::Subscribed(ctx, *pools, domain, prefix);
  if (!names) return trace::Failure(names);
  return NewSubscription(ctx, sdbPluginRoot, domain, prefix, std::move(pools), email, *names);
}

orvo::Result<std::shared_ptr<types::ImapSubscription>> NewSubscription(
    const Context& ctx, const std::string& sdbPluginRoot, const std::string& domain,
    const std::string& prefix, std::shared_ptr<pool::Pool> pools, const std::string& email,
    const std::vector<std::string>& subscribed) {
  auto s = std::make_shared<subscription>();
  s->pools = std::move(pools);
  s->sdbPluginRoot = sdbPluginRoot;
  s->domain = domain;
  s->prefix = prefix;
  s->email = email;
  auto has = [&](const std::string& n) {
    return std::find(subscribed.begin(), subscribed.end(), n) != subscribed.end();
  };
  if (!has("INBOX"))
    if (auto err = sql::Subscribe(ctx, *s->pools, domain, prefix, "INBOX"))
      return trace::Failure(err);
  auto dirs = settings::GetDefDirs(domain);
  if (!dirs) return trace::Failure(dirs);
  for (const auto& [role, name] : *dirs) {
    // Subscribed names are compared and written in IMAP's modified UTF-7, so the configured name
    // is converted first: "Entwürfe" becomes "Entw&APw-rfe", while plain "Sent" is unchanged.
    const std::string utf7 = common::helpers::ToImap4Utf7(name);
    if (has(utf7)) continue;
    // The first failure ends the loop and no object is returned; names subscribed before it are
    // not taken back here.
    if (auto err = sql::Subscribe(ctx, *s->pools, domain, prefix, utf7)) return trace::Failure(err);
  }
  return std::shared_ptr<types::ImapSubscription>(std::move(s));
}

orvo::Error subscription::Close(const Context&) {
  // Drops only this object's share of the pool, so a second call does no harm.
  pools.reset();
  return {};
}

orvo::Error subscription::Subscribe(const Context& ctx, const std::string& folder) {
  if (!pools) return trace::Trace(ErrClosed);
  return trace::Trace(sql::Subscribe(ctx, *pools, domain, prefix, folder));
}

orvo::Error subscription::Unsubscribe(const Context& ctx, const std::string& folder) {
  if (!pools) return trace::Trace(ErrClosed);
  return trace::Trace(sql::Unsubscribe(ctx, *pools, domain, prefix, folder));
}

orvo::Result<std::vector<std::string>> subscription::Subscribed(const Context& ctx) {
  if (!pools) return trace::Failure(ErrClosed);
  auto own = sql::Subscribed(ctx, *pools, domain, prefix);
  if (!own) return trace::Failure(own);
  auto shared = shared_folders::List(ctx, *pools, domain, email);
  if (!shared) return trace::Failure(shared);
  auto root = settings::GetUtf7SharedRoot(domain);
  if (!root) return trace::Failure(root);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto* list : {&*own, &*shared})
    for (auto& n : *list)
      if (seen.insert(n).second) out.push_back(std::move(n));
  // The root of the shared folders is left out of the answer; names are unique by now, so one
  // erase is enough.
  if (auto it = std::find(out.begin(), out.end(), *root); it != out.end()) out.erase(it);
  return out;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::subscription
