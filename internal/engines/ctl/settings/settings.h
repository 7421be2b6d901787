// The configuration dump's collectors: each fills its part of the dump from
// the settings tree and the plugins of the pass. The dump holds JSON copies,
// so emptying its passwords leaves the live settings alone.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/engines/ctl/structs/structs.h"

namespace orvo::engines::ctl::settings {

using engines::ctl::structs::Config;

// The whole settings tree in its JSON form: the dump's General.
boost::json::value GeneralSettings();

// The local mail domains: those with a storage settings entry, in settings
// order, each once.
std::vector<std::string> LocalDomains();

// The settings-database plugin of the pass, when one is open.
orvo::Error GetSettingsDbSettings(const orvo::common::Context& ctx, Config& conf);
// One entry per local mail domain, in settings order.
orvo::Error GetMailStorageSettings(Config& conf);
// One entry per user-directory provider: domains in byte order, the providers
// of a domain by name.
orvo::Error GetUserDbSettings(Config& conf);
// The queue plugin of the pass with the queue settings, when one is open.
orvo::Error GetQueueSettings(const orvo::common::Context& ctx, Config& conf);

// Empties every password of a plugin settings object in the dump, in General
// and in the plugin entries alike.
void EmptyPasswords(Config& conf);

}  // namespace orvo::engines::ctl::settings
