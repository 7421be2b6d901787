// The status record that the nodes of a cluster share through the settings
// database, and this process's copy of it. The main loop refreshes the copy
// once a second; logins and sessions ask it about renames from memory.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <boost/describe.hpp>

#include "config/sys.h"
#include "internal/common/context.h"
#include "internal/common/jsoncodec/fields.h"
#include "internal/common/trace/error.h"

namespace orvo::plugins::settingsdb {

using Time = std::chrono::system_clock::time_point;

// The value of a set member in JSON: an empty object.
struct SetMember {};
BOOST_DESCRIBE_STRUCT(SetMember, (), ())

struct RenameDomainProcess {
  // Empty while the rename runs; the failure's text once it has failed.
  std::string Error;
};
BOOST_DESCRIBE_STRUCT(RenameDomainProcess, (), (Error))
ORVO_FIELDS(RenameDomainProcess, {"Error", "error", "", 0})

struct RenamingProcesses {
  // Lower-case addresses of mailboxes being renamed, moved or deleted.
  std::map<std::string, SetMember> Users;
  // Lower-case domains being renamed.
  std::map<std::string, RenameDomainProcess> Domains;
};
BOOST_DESCRIBE_STRUCT(RenamingProcesses, (), (Users, Domains))
ORVO_FIELDS(RenamingProcesses, {"Users", "users", "", 0}, {"Domains", "domains", "", 0})

struct ClusterStatusData {
  Time LastRestartTS{};
  std::map<std::string, Time> DomainMultiStorageResetTime;
  settingsdb::RenamingProcesses RenamingProcesses;
  std::optional<config::SettingsDB> SettingsDBParams;
  std::string JWTSigningKey;
};
BOOST_DESCRIBE_STRUCT(ClusterStatusData, (),
                      (LastRestartTS, DomainMultiStorageResetTime, RenamingProcesses,
                       SettingsDBParams, JWTSigningKey))
ORVO_FIELDS(ClusterStatusData, {"LastRestartTS", "last_restart_ts", "", 0},
            {"DomainMultiStorageResetTime", "domain_multistorage_reset_time", "", 0},
            {"RenamingProcesses", "renaming_processes", "", 0},
            {"SettingsDBParams", "settingsdb_params", "", 0},
            {"JWTSigningKey", "jwt_signing_key", "", 0})

// The time text the status writers store: to the second, at the node's
// local offset ("Z" for UTC).
std::string ClusterTimeText(Time t);

// Reads the row into the copy (nothing without a settings database); makes
// and stores a signing key when the row has none.
orvo::Error RefreshClusterStatus(const common::Context& ctx);

orvo::Error SetLastRestartTS(const common::Context& ctx);
orvo::Error SetMultiStorageResetTime(const common::Context& ctx, const std::string& domain);

orvo::Error AddMailboxRename(const common::Context& ctx, const std::string& email);
orvo::Error RemoveMailboxRename(const common::Context& ctx, const std::string& email);
orvo::Error AddDomainRename(const common::Context& ctx, const std::string& domain);
orvo::Error RemoveDomainRename(const common::Context& ctx, const std::string& domain);
orvo::Error UpdateDomainRename(const common::Context& ctx, const std::string& domain,
                               const orvo::Error& renameError);
std::optional<RenameDomainProcess> GetDomainRename(const std::string& domain);

// Whether logins and sessions must refuse the mailbox: it is marked, or its
// domain is being renamed.
bool IsMailboxRenaming(const std::string& user);
bool IsDomainRenaming(const std::string& domain);

orvo::Error SetSettingsDBParams(const common::Context& ctx, const config::SettingsDB& params);
// A new signing key of 32 letters, stored in the row (or, without a settings
// database, in the copy); the key comes back also when storing it failed.
// The caller holds the copy's write lock.
std::pair<std::string, orvo::Error> GenAndSetJWTSigningKey(const common::Context& ctx);

Time GetLastRestartTS();
std::map<std::string, Time> GetMultiStorageResetTime();
std::optional<config::SettingsDB> GetSettingsDBParams();
std::string GetJWTSigningKey();

}  // namespace orvo::plugins::settingsdb
