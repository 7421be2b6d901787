// The records the control service sends and the control utility reads. In
// the configuration dump the settings tree and the plugins' settings objects
// travel as the JSON they write of themselves, so the dump holds copies that
// can be changed freely.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "internal/common/jsoncodec/fields.h"

namespace orvo::engines::ctl::structs {

// One plugin in use and its settings.
struct PluginConfig {
  std::string Name;
  std::string PluginName;
  std::string Description;
  std::string MailDomain;
  boost::json::value Config;
};
BOOST_DESCRIBE_STRUCT(PluginConfig, (), (Name, PluginName, Description, MailDomain, Config))
ORVO_FIELDS(PluginConfig, {"PluginName", "", "", ::orvo::common::jsoncodec::OmitEmpty},
            {"MailDomain", "", "", ::orvo::common::jsoncodec::OmitEmpty})

struct Config {
  std::string ServerVersion;
  boost::json::value General;
  std::optional<PluginConfig> SettingsDatabase;
  std::optional<std::vector<PluginConfig>> MailStorages;
  std::optional<std::vector<PluginConfig>> UserDatabases;
  std::optional<PluginConfig> SMTPQueue;
};
BOOST_DESCRIBE_STRUCT(Config, (),
                      (ServerVersion, General, SettingsDatabase, MailStorages, UserDatabases,
                       SMTPQueue))
ORVO_FIELDS(Config, {"SettingsDatabase", "SettingsDb", "", ::orvo::common::jsoncodec::None})

// The answers of the version and domain-list calls.
struct Version {
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(Version, (), (Version))
ORVO_FIELDS(Version, {"Version", "version", "", ::orvo::common::jsoncodec::None})

struct DomainList {
  std::vector<std::string> Domains;
};
BOOST_DESCRIBE_STRUCT(DomainList, (), (Domains))
ORVO_FIELDS(DomainList, {"Domains", "domains", "", ::orvo::common::jsoncodec::None})

}  // namespace orvo::engines::ctl::structs
