// Connection settings of the PostgreSQL settings database, as the
// administration pages show and edit them and as GetEmptySettings gives them.
#pragma once

#include <string>

#include <boost/describe.hpp>

namespace orvo::plugins::settingsdb {

struct ConnParams {
  std::string Host = "localhost";
  int Port = 5432;
  std::string Db = "orvo_settings";
  std::string User = "orvo";
  std::string Pass;
  int MaxConn = 40;
};
BOOST_DESCRIBE_STRUCT(ConnParams, (), (Host, Port, Db, User, Pass, MaxConn))

}  // namespace orvo::plugins::settingsdb
