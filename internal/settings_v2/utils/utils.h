// The one lock of the settings tree and the queue that tells the storer the
// tree has changed. Both live for the whole process, across passes.
#pragma once

#include <cstddef>
#include <shared_mutex>

#include "internal/common/channel.h"

namespace orvo::settings_v2::utils {

inline constexpr std::size_t ChangedCapacity = 20;

// Guards every leaf of the tree, the plugin-typed holders and the settings
// objects they hold. Not re-entrant: code that holds it must not call a
// locked settings operation.
extern std::shared_mutex ReadWriteMx;

// Change tokens for the storer; each token only says "store the tree".
extern common::Channel<bool> Changed;

// Puts one token into Changed. Writers call it while they hold the write
// lock, so it never waits: when the queue is full a token is already pending,
// and the store it leads to starts after this change, so the token is dropped.
void SettingsChanged();

}  // namespace orvo::settings_v2::utils
