#include "internal/settings_v2/loader/loader.h"

#include <atomic>

#include "internal/common/helpers/helpers.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/settings_v2/settings.h"
#include "internal/settings_v2/utils/utils.h"

namespace orvo::settings_v2::loader {

namespace trace = common::trace;
namespace journal = common::journal;
namespace settingsdb = plugins::settingsdb;
using common::Context;

namespace {

constexpr auto kInterval = std::chrono::seconds(1);
// How long the last store of a finished pass may take.
constexpr auto kLastStoreTimeout = std::chrono::seconds(5);

// The stamp of the document this node read last.
std::atomic<Time> updatedAt{};

// True from the moment the storer takes change tokens until the tree they
// stand for is stored. Together with the tokens still queued it tells the
// loader that the tree holds changes the database does not have.
std::atomic<bool> unstored{false};

// Called under the lock: only its holder has a TxState.
bool HasUnstoredChanges(const utils::TxState& tx) {
  // Tokens first: the storer marks the tree unstored before it takes them,
  // so a change is always seen in one place or the other.
  return tx.Pending() > 0 || unstored.load();
}

// Writes the tree as the document; true when it was stored.
bool Store(const Context& ctx, const settingsdb::PluginPtr& db, Settings& tree) {
  return utils::Tx.Write([&](utils::TxState&) {
    auto doc = EncodeDocument(tree);
    if (!doc) {
      journal::Debug(trace::Trace(doc.error()));
      return false;
    }
    if (auto err = db->StoreSettings(ctx, *doc)) {
      journal::Debug(trace::Trace(err));
      return false;
    }
    unstored.store(false);
    return true;
  });
}

}  // namespace

orvo::Result<Time> getRemoteSettingsTs(const Context& ctx) {
  auto db = settingsdb::Settings.load();
  if (!db) return Fail(trace::Error("settings is nil"));
  auto ts = db->GetSettingsTS(ctx);
  if (!ts) return trace::Failure(ts);
  return *ts;
}

void clearChangedChan(const Context& ctx) {
  if (ctx.Done()) return;
  // Under the lock no writer can add a token meanwhile: one pass empties it.
  utils::Tx.Write([](utils::TxState& tx) { tx.TakeAll(); });
}

void Loader(const Context& ctx) {
  auto db = settingsdb::Settings.load();
  auto tree = S.get();
  if (!db) return;
  // The storer of an earlier pass has ended; its tree is gone.
  unstored.store(false);
  auto first = getRemoteSettingsTs(ctx);
  if (!first) journal::Debug(trace::Trace(first.error()));
  updatedAt.store(first ? *first : Time{});

  for (;;) {
    common::helpers::SleepCtx(ctx, kInterval);
    if (ctx.Done()) return;
    auto ts = db->GetSettingsTS(ctx);
    if (!ts) {
      journal::Debug(trace::Trace(ts.error()));
      continue;
    }
    if (*ts <= updatedAt.load()) continue;

    utils::Tx.Write([&](utils::TxState& tx) {
      // The stored document does not hold this node's latest changes; the
      // storer writes them first, and the stamp of that store brings the
      // reload back.
      if (HasUnstoredChanges(tx)) return;
      auto doc = db->LoadSettings(ctx);
      if (!doc) {
        journal::Debug(trace::Trace(doc.error()));
        return;
      }
      if (auto err = DecodeDocument(*doc, *tree)) {
        journal::Debug(trace::Trace(err));
        return;
      }
      updatedAt.store(*ts);
    });
  }
}

void Storer(const Context& ctx) {
  auto db = settingsdb::Settings.load();
  auto tree = S.get();
  if (!db) return;
  for (;;) {
    // After a failed store the next try comes a second later, or at once on
    // a change.
    auto until =
        unstored.load() ? common::Clock::now() + kInterval : common::Clock::time_point::max();
    // Tokens are only looked at here, and taken after the tree is marked
    // unstored: a loader that finds the queue empty then finds the mark.
    if (utils::WaitChanged(ctx, until)) unstored.store(true);
    if (ctx.Done()) {
      if (unstored.load()) {
        clearChangedChan(common::Context::Background());
        auto [last, cancel] = common::WithTimeout(common::Context::Background(), kLastStoreTimeout);
        Store(last, db, *tree);
        cancel();
      }
      return;
    }
    if (!unstored.load()) continue;
    clearChangedChan(ctx);
    Store(ctx, db, *tree);
  }
}

}  // namespace orvo::settings_v2::loader
