// The system configuration file cfg.gob in the data directory: what a node
// must know about itself before it reaches the settings database. Its name
// ends in ".gob", but it holds JSON.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <boost/describe.hpp>

#include "internal/common/guarded.h"
#include "internal/common/trace/error.h"

namespace orvo::config {

// How to reach the settings database; also the record the cluster status
// publishes.
struct SettingsDB {
  std::string PluginName;
  // When the record was made; nodes compare it to the nanosecond.
  std::chrono::system_clock::time_point Timestamp;
  std::map<std::string, std::string> Params;
};
BOOST_DESCRIBE_STRUCT(SettingsDB, (), (PluginName, Timestamp, Params))

struct systemConfig {
  std::string Version;
  // 32 lower-case hexadecimal digits, made once and kept for ever.
  std::string NodeID;
  // None until a settings database is configured.
  std::shared_ptr<::orvo::config::SettingsDB> SettingsDB;
};
BOOST_DESCRIBE_STRUCT(systemConfig, (), (Version, NodeID, SettingsDB))

// The node's record, read and changed only under its lock.
extern common::Guarded<systemConfig> Cfg;

// The file's path: cfg.gob in the INI data directory.
std::string SysCfgPath();

// Reads the file into Cfg, creating it on first start and giving the node
// its identifier and an undated settings-database record its time stamp.
orvo::Error loadSys();

// Writes Cfg to the file. The new content goes to a temporary file that
// replaces the old one, so a failed or interrupted save keeps the previous
// file (and the node identifier in it).
orvo::Error SaveSysCfg();

// A new random version-4 UUID as 32 lower-case hexadecimal digits.
std::string NewNodeID();

}  // namespace orvo::config
