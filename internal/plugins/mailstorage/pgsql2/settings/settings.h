// The storage settings of a domain, read from the settings tree at the moment
// of use, and the folder names they give.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/settings.h"

namespace orvo::plugins::mailstorage::pgsql2::settings {

inline constexpr std::string_view DefaultRecovery = "__RECOVERY__";
inline constexpr std::string_view DefaultSharedRoot = "Общие папки";

// "unknown domain".
extern const orvo::Error ErrUnknownDomain;

// A new default entry naming the plugin; every call draws a new access key.
std::shared_ptr<StorageParams> EmptyParams(std::string_view pluginName);
// The entry of the domain in the settings tree, the object itself; the
// domain is compared exactly.
orvo::Result<std::shared_ptr<StorageParams>> GetParams(const std::string& domain);
// The six role folders (Archive, Drafts, Junk, Sent, Trash, Recovery) by role.
orvo::Result<std::map<std::string, std::string>> GetDefDirs(const std::string& domain);
// The recovery folder name; an empty one becomes the default, in the
// settings too.
orvo::Result<std::string> GetRecoveryName(const std::string& domain);
orvo::Result<std::string> GetRecoveryUtf7Name(const std::string& domain);
orvo::Result<bool> IsRecoveryEnabled(const std::string& domain);
// The shared-folder root; an empty one reads as the default (not written).
orvo::Result<std::string> GetSharedRoot(const std::string& domain);
orvo::Result<std::string> GetUtf7SharedRoot(const std::string& domain);

}  // namespace orvo::plugins::mailstorage::pgsql2::settings
