// The SMTP queue on PostgreSQL: the plugin object that the plugin loading of
// every pass makes, and its base operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "internal/plugins/base/plugin.h"

namespace orvo::plugins::smtpqueue::pgsql {

inline constexpr std::string_view PluginName = "pgsqlSmtpQueue";
inline constexpr std::string_view PluginDesc = "PostgreSQL smtp queue";

class pgsqlQ : public base::NamedPlugin<base::Plugin, PluginName, PluginDesc, base::TypeSmtpQueue> {
 public:
  // A new ConnParams of smtpqueue with the default connection values.
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override;
  bool Init(const common::Context& ctx) override;

 protected:
  // This node's identifier, the queue rows it takes are marked with it.
  std::string nodeId;
  // Guards the pool and the bad-connection mark during a connection check.
  std::mutex reconnectMutex;
  std::chrono::steady_clock::duration reconnectAfter{};
};

// A new, empty plugin object.
std::shared_ptr<pgsqlQ> GetPlugin();

}  // namespace orvo::plugins::smtpqueue::pgsql
