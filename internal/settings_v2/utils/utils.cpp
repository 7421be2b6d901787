#include "internal/settings_v2/utils/utils.h"

namespace orvo::settings_v2::utils {

std::shared_mutex ReadWriteMx;
common::Channel<bool> Changed(ChangedCapacity);

void SettingsChanged() { Changed.TrySend(true); }

}  // namespace orvo::settings_v2::utils
