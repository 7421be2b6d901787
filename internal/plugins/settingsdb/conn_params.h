// Connection settings of the PostgreSQL settings database, as the
// administration pages show and edit them. A new record is empty; the
// plugin's GetEmptySettings fills in the defaults.
#pragma once

#include <string>

#include <boost/describe.hpp>

#include "internal/common/jsoncodec/jsoncodec.h"

namespace orvo::plugins::settingsdb {

struct ConnParams : common::jsoncodec::CodableRecord<ConnParams> {
  std::string Host;
  int Port = 0;
  std::string Db;
  std::string User;
  std::string Pass;
  int MaxConn = 0;
};
BOOST_DESCRIBE_STRUCT(ConnParams, (), (Host, Port, Db, User, Pass, MaxConn))

}  // namespace orvo::plugins::settingsdb
