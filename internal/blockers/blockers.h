// Start-up blockers: configurations that this server version refuses to run
// on. They are checked in every pass before the settings database is opened,
// so they see the database as an older version left it, before migrating.
#pragma once

#include <memory>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/trace/error.h"

namespace orvo::blockers {

// A refusal to start; its text is that of the error it wraps.
class BlockerError : public orvo::ErrorValue {
 public:
  explicit BlockerError(orvo::Error err) : err_(std::move(err)) {}
  std::string Text() const override { return err_.Text(); }
  std::vector<orvo::Error> Unwrap() const override { return {err_}; }
  const orvo::Error& Wrapped() const { return err_; }

 private:
  orvo::Error err_;
};

// "deprecated plugins configured".
extern const orvo::Error errDeprecatedPluginConfigsDetected;

// Runs the checks in order; the first failure comes back traced. A failure
// that is (or wraps) a BlockerError is a refusal; any other is an ordinary
// start-up failure.
orvo::Error Check(const common::Context& ctx);

// Refuses plugin kinds this version no longer has: a settings database of
// "sqliteSettingsDB", or one of PostgreSQL whose legacy key-value rows name
// "sqliteFilesSmtpQueue", "maildirStorage" or "jsonFileUserDB".
orvo::Error checkDeprecatedPluginsConfigured(const common::Context& ctx);
orvo::Error findDeprecatedPluginsInPgSqlSettingsDB(const common::Context& ctx);

// A pool of its own on the settings database of Cfg.SettingsDB.
orvo::Result<std::shared_ptr<common::dbi::pgpool::Pool>> getSettingsDB(const common::Context& ctx);
orvo::Result<bool> checkSettingsTabExists(const common::Context& ctx,
                                          common::dbi::pgpool::Pool& pool);

}  // namespace orvo::blockers
