// Connection parameters of the SMTP queue plugin, held by System.SmtpQueue.
// A new record is empty; the plugin's GetEmptySettings fills in its defaults.
#pragma once

#include <boost/describe.hpp>

#include <cstdint>
#include <string>

#include "internal/common/jsoncodec/jsoncodec.h"

namespace orvo::plugins::smtpqueue {

struct ConnParams : common::jsoncodec::CodableRecord<ConnParams> {
  std::string PluginName;
  std::string Host;
  std::int64_t Port = 0;
  std::string Db;
  std::string User;
  std::string Pass;
  std::int64_t MaxConn = 0;
  // Largest number of rows one queue run claims.
  std::int64_t MaxQueueItems = 0;

  std::string GetPluginName() const { return PluginName; }
};
BOOST_DESCRIBE_STRUCT(ConnParams, (),
                      (PluginName, Host, Port, Db, User, Pass, MaxConn, MaxQueueItems))

}  // namespace orvo::plugins::smtpqueue
