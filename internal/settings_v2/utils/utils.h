// The transaction state of the settings tree: its one lock and the queue of
// change tokens that tells the storer the tree has changed, held together so
// that a token is only sent or taken under the lock. Both live for the whole
// process, across passes.
#pragma once

#include <cstddef>

#include "internal/common/context.h"
#include "internal/common/guarded.h"

namespace orvo::settings_v2::utils {

inline constexpr std::size_t ChangedCapacity = 20;

// What the holder of the tree's lock may do with the change tokens; each
// token only says "store the tree". Only Tx makes one, and it hands it out
// under its lock: Write gives it to writers, Read (const) to readers.
class TxState {
 public:
  TxState(const TxState&) = delete;
  TxState& operator=(const TxState&) = delete;

  // Puts one token into the queue. Writers call it under the write lock, so
  // it never waits: when the queue is full a token is already pending, and
  // the store it leads to starts after this change, so the token is dropped.
  void SettingsChanged();
  // The tokens pending.
  std::size_t Pending() const;
  // Takes every pending token; how many there were.
  std::size_t TakeAll();

 private:
  friend class common::Guarded<TxState>;
  TxState() = default;
};

// Guards every leaf of the tree, the plugin-typed holders and the settings
// objects they hold, and the change tokens. Not re-entrant: code that holds
// it must not call a locked settings operation.
extern common::Guarded<TxState> Tx;

// Waits, without the lock and without taking a token, until a token is
// pending or ctx ends or until has come; true when a token is pending then.
// Only the storer waits: it must not hold the lock while it does.
bool WaitChanged(const common::Context& ctx,
                 common::Clock::time_point until = common::Clock::time_point::max());

}  // namespace orvo::settings_v2::utils
