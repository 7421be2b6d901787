#include "internal/settings_v2/utils/utils.h"

#include "internal/common/channel.h"

namespace orvo::settings_v2::utils {

namespace {
// Reached only through TxState, and by WaitChanged, which only looks.
common::Channel<bool> changed(ChangedCapacity);
}  // namespace

common::Guarded<TxState> Tx;

void TxState::SettingsChanged() { changed.TrySend(true); }

std::size_t TxState::Pending() const { return changed.Len(); }

std::size_t TxState::TakeAll() {
  std::size_t n = 0;
  while (changed.TryRecv()) ++n;
  return n;
}

bool WaitChanged(const common::Context& ctx, common::Clock::time_point until) {
  changed.WaitReady(ctx, until);
  return changed.Len() > 0;
}

}  // namespace orvo::settings_v2::utils
