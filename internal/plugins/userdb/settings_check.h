// The check of candidate provider settings that belong to no provider: the
// settings record is used for this one check and never becomes a provider
// of any domain, so logins meanwhile are judged by the stored providers
// alone. Both provider plugins of this server answer it.
#pragma once

#include <memory>
#include <string>

#include "internal/common/context.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/userdb/iface.h"

namespace orvo::plugins::userdb {

class SettingsCheck : public virtual Plugin {
 public:
  // No error when the settings (a record of the plugin's kind) work; the
  // test address is for providers that need one.
  virtual orvo::Error CheckSettings(const Context& ctx,
                                    const std::shared_ptr<common::jsoncodec::Codable>& settings,
                                    const std::string& testEmail) = 0;
};

}  // namespace orvo::plugins::userdb
