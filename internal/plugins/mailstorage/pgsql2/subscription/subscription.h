// The subscription list of a mailbox (IMAP LSUB, SUBSCRIBE, UNSUBSCRIBE):
// own folders are subscribed by rows of the mailbox's subscription table,
// the shared folders the user may see always count as subscribed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/types/imap.h"

namespace orvo::plugins::mailstorage::pgsql2::subscription {

using common::Context;

class subscription : public types::ImapSubscription {
 public:
  orvo::Error Close(const Context& ctx) override;
  orvo::Error Subscribe(const Context& ctx, const std::string& folder) override;
  orvo::Result<std::vector<std::string>> Subscribed(const Context& ctx) override;
  orvo::Error Unsubscribe(const Context& ctx, const std::string& folder) override;

  std::shared_ptr<pool::Pool> pools;
  std::string sdbPluginRoot;
  std::string domain;
  std::string prefix;
  std::string email;
};

// The list of the mailbox; INBOX and every default folder that exists are
// subscribed when they are not yet.
orvo::Result<std::shared_ptr<types::ImapSubscription>> NewSubscription(
    const Context& ctx, const std::string& sdbPluginRoot, const std::string& domain,
    const std::string& prefix, std::shared_ptr<pool::Pool> pools, const std::string& email);
// The same with the names subscribed so far already read.
orvo::Result<std::shared_ptr<types::ImapSubscription>> NewSubscription(
    const Context& ctx, const std::string& sdbPluginRoot, const std::string& domain,
    const std::string& prefix, std::shared_ptr<pool::Pool> pools, const std::string& email,
    const std::vector<std::string>& subscribed);

}  // namespace orvo::plugins::mailstorage::pgsql2::subscription
