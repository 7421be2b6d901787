// The plugin types as the settings store them, and where the settings tree
// finds the plugin that reads an element of its plugin-typed lists. The
// plugin pool lies above the settings: it installs itself as that source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/common/trace/error.h"

namespace orvo::common::jsoncodec {
class Codable;
}

namespace orvo::settings_v2::base {

// Plugin types, as stored in the settings and passed to every lookup.
inline constexpr std::int64_t TypeUserDB = 1;
inline constexpr std::int64_t TypeMailStorage = 2;
inline constexpr std::int64_t TypeSmtpQueue = 3;
inline constexpr std::int64_t TypeSettingsDB = 4;

// A plugin's settings object, as its GetEmptySettings makes it.
using SettingsObject = std::shared_ptr<common::jsoncodec::Codable>;

// A new settings object of the plugin of that name and type, with the
// plugin's defaults, or why there is none.
using EmptySettingsSource = orvo::Result<SettingsObject> (*)(const std::string& name,
                                                             std::int64_t ptype);

// Installs the source; the plugin pool does so when its program starts.
// Without one, every plugin-typed element fails to read.
void SetEmptySettingsSource(EmptySettingsSource source);

}  // namespace orvo::settings_v2::base
