// The two tasks of a pass with a settings database that keep the settings
// tree and the stored document in step: the storer writes the whole tree
// after local changes, the loader reads the document again when another node
// (or this one) has stored a newer one.
#pragma once

#include <chrono>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

namespace orvo::settings_v2::loader {

using Time = std::chrono::system_clock::time_point;

// Checks the document's stamp once a second and reloads the document into
// the tree when the stamp is later than the one it remembers. A reload waits
// while local changes are not yet stored, so that it never replaces them.
// Runs until ctx ends.
void Loader(const common::Context& ctx);

// Stores the tree after every change; any number of pending change tokens
// lead to one store. A failed store is tried again a second later until it
// succeeds, and changes still unstored when ctx ends are stored once more
// under a short time limit of their own. Runs until ctx ends.
void Storer(const common::Context& ctx);

// The document's stamp in the settings database (the zero time on failure).
orvo::Result<Time> getRemoteSettingsTs(const common::Context& ctx);

// Takes every pending change token out of the queue.
void clearChangedChan(const common::Context& ctx);

}  // namespace orvo::settings_v2::loader
