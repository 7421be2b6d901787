/*
 * Brings a database schema to a wanted version by running numbered SQL scripts, and records the
 * current version with a dirty flag in a table of at most one row. FSSource collects the scripts
 * by version; Migrator walks them up or down. Its public operations go through Locked, which holds
 * an advisory lock on one connection and loads the recorded state into a Session. A step commits
 * the new version as dirty, runs its script, then commits it as clean, so an interrupted step
 * blocks later runs until Force is called.
 */
#include "internal/common/dbi/migrate/migrate.h"

#include <charconv>

#include <fmt/format.h>

#include "internal/common/dbi/dt/expr.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"

namespace orvo::common::dbi::migrate {

namespace trace = orvo::common::trace;

// The source reports the end of the version list with this as well as a missing file, and Run and
// StepDown take it as a normal outcome there.
const orvo::Error ErrNotExist = orvo::NewError("file does not exist");
const orvo::Error ErrNoChange = orvo::NewError("no change");
const orvo::Error ErrNilVersion = orvo::NewError("no migration");

std::string DirtyError::Text() const {
  return fmt::format("dirty database version {}: fix it and force the version", Version);
}

// ---- source over a table of files ----

namespace {

// "<digits>_<title>.<up|down>.<ext>"
bool ParseName(std::string_view name, std::uint64_t& version, std::string& title, bool& up) {
  // The name 0012_add_users.up.sql gives version 12, title add_users and up; the version is kept
  // as a number, so leading zeros do not matter.
  auto us = name.find('_');
  if (us == 0 || us == std::string_view::npos) return false;
  auto [p, ec] = std::from_chars(name.data(), name.data() + us, version);
  if (ec != std::errc() || p != name.data() + us) return false;
  std::string_view rest = name.substr(us + 1);
  for (std::string_view dir : {".up.", ".down."}) {
    auto at = rest.rfind(dir);
    if (at == std::string_view::npos) continue;
    // Nothing but the extension may follow the direction: in 1_x.up.down.sql the .up. is passed
    // over for this reason, and the name reads as a down script titled x.up.
    if (rest.find('.', at + dir.size()) != std::string_view::npos) continue;
    if (at + dir.size() == rest.size()) continue;  // no extension
    title = std::string(rest.substr(0, at));
    up = dir == ".up.";
    return true;
  }
  return false;
}

}  // namespace

orvo::Result<std::shared_ptr<FSSource>> FSSource::New(const embed::FS& fs, std::string dir) {
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  auto src = std::shared_ptr<FSSource>(new FSSource(fs, dir));
  std::string prefix = dir.empty() ? "" : dir + "/";
  for (const auto& f : fs.Files()) {
    if (f.name.substr(0, prefix.size()) != prefix) continue;
    std::string_view base = f.name.substr(prefix.size());
    if (base.find('/') != std::string_view::npos) continue;
    std::uint64_t v = 0;
    std::string title;
    bool up = false;
    if (!ParseName(base, v, title, up)) continue;
    // Both directions of a version share one entry; 1_a.up.sql and 01_b.up.sql collide here and
    // fail the whole source.
    auto& e = src->versions_[v];
    auto& slot = up ? e.up : e.down;
    if (slot) return Fail(orvo::Wrapf("duplicate migration file: {}", f.name));
    slot = f.data;
    e.identifier = title;
  }
  return src;
}

orvo::Result<std::shared_ptr<Source>> FSSource::Open(std::string_view address) {
  std::string dir = dir_.empty() ? std::string(address) : dir_ + "/" + std::string(address);
  auto s = New(*fs_, dir);
  if (!s) return Fail(s.error());
  return std::shared_ptr<Source>(*s);
}

orvo::Result<std::uint64_t> FSSource::First() {
  if (versions_.empty()) return Fail(ErrNotExist);
  return versions_.begin()->first;
}

orvo::Result<std::uint64_t> FSSource::Prev(std::uint64_t version) {
  auto it = versions_.find(version);
  if (it == versions_.end() || it == versions_.begin()) return Fail(ErrNotExist);
  return std::prev(it)->first;
}

orvo::Result<std::uint64_t> FSSource::Next(std::uint64_t version) {
  auto it = versions_.find(version);
  if (it == versions_.end() || std::next(it) == versions_.end()) return Fail(ErrNotExist);
  return std::next(it)->first;
}

orvo::Error FSSource::Read(std::uint64_t version, bool up, Step& out) {
  auto it = versions_.find(version);
  if (it == versions_.end()) return ErrNotExist;
  out.identifier = it->second.identifier;
  const auto& slot = up ? it->second.up : it->second.down;
  if (!slot) return ErrNotExist;
  out.body = std::string(*slot);
  return {};
}

orvo::Error FSSource::ReadUp(std::uint64_t version, Step& out) { return Read(version, true, out); }
orvo::Error FSSource::ReadDown(std::uint64_t version, Step& out) {
  return Read(version, false, out);
}

// ---- runner ----

struct Migrator::Session {
  // The advisory lock belongs to this database session, so the statements of an operation have to
  // run on this one connection.
  pgpool::Conn conn;
  std::string table;  // quoted
  bool has = false;
  std::int64_t version = -1;
  bool dirty = false;
};

Migrator::Migrator(std::shared_ptr<Source> src, std::shared_ptr<pgpool::Pool> pool, Options opts)
    : src_(std::move(src)), pool_(std::move(pool)), opts_(std::move(opts)) {}

namespace {

// The lock function takes a bigint, so the text is hashed to 64 bits. The result must stay the
// same across builds, since processes exclude each other only if they compute the same key.
std::int64_t LockKey(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return static_cast<std::int64_t>(h);
}

orvo::Error Exec(const Context& ctx, pgpool::Conn& c, std::string sql,
                 std::vector<types::Value> args = {}) {
  auto r = c.Query(ctx, gq::SQL{std::move(sql), std::move(args)});
  return r ? orvo::Error() : r.error();
}

// Ends a failed step's transaction; the step's own error is what the caller
// reports, so a failed rollback only goes to the debug log.
void Rollback(const Context& ctx, Migrator::Session& s) {
  if (auto e = s.conn.ExecScript(ctx, "ROLLBACK")) journal::Debug(trace::Trace(e));
}

// Replaces the recorded row in a transaction of its own, so that a dirty mark is already committed
// when the script starts. The session fields change after the commit, which keeps them at the old
// state when a statement fails.
orvo::Error SetVersion(const Context& ctx, Migrator::Session& s, std::int64_t v, bool dirty) {
  if (auto e = s.conn.ExecScript(ctx, "BEGIN")) return e;
  orvo::Error e = Exec(ctx, s.conn, "TRUNCATE " + s.table);
  // Version -1 and clean means nothing is applied and is stored as an empty table; -1 and dirty
  // needs a row, or the failed step would be forgotten.
  if (!e && (v >= 0 || dirty))
    e = Exec(ctx, s.conn, "INSERT INTO " + s.table + " (version, dirty) VALUES ($1, $2)",
             {v, dirty});
  if (!e) e = s.conn.ExecScript(ctx, "COMMIT");
  if (e) {
    Rollback(ctx, s);
    return e;
  }
  s.has = v >= 0 || dirty;
  s.version = v;
  s.dirty = dirty;
  return {};
}

}  // namespace

// The migrations table is always written quoted, so a name may also begin
// with a digit (as the tables named by a mailbox's hexadecimal prefix do).
orvo::Error CheckTableName(std::string_view t) {
  bool ok = !t.empty() && t.size() <= 63;
  for (char c : t)
    ok = ok &&
         ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  return ok ? orvo::Error() : dt::CheckIdentifier(t);
}

template <class F>
orvo::Error Migrator::Locked(const Context& ctx, F&& fn) {
  // The table name is pasted into the SQL, as a parameter cannot stand for an identifier, so it is
  // checked before anything uses it.
  if (auto e = CheckTableName(opts_.Table)) return trace::Trace(e);
  auto c = pool_->Acquire(ctx);
  if (!c) return trace::Trace(c.error());
  Session s{std::move(*c), "\"" + opts_.Table + "\""};

  auto names = s.conn.Query(ctx, gq::SQL{"SELECT current_database(), current_schema()", {}});
  if (!names) return trace::Trace(names.error());
  std::string db, schema;
  if (auto e = names->ScanRow(0, db, schema)) return trace::Trace(e);
  std::int64_t key = LockKey(fmt::format("orvo migrations|{}|{}|{}", db, schema, opts_.Table));
  // Waits until other holders of the key are done; the state is read after this, so another
  // migrator with the same key cannot change it meanwhile.
  if (auto e = Exec(ctx, s.conn, "SELECT pg_advisory_lock($1)", {key})) return trace::Trace(e);

  // From here on errors are kept in err rather than returned, so that the unlock below is reached.
  orvo::Error err = Exec(ctx, s.conn,
                         "CREATE TABLE IF NOT EXISTS " + s.table +
                             " (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)");
  if (!err) {
    auto v = s.conn.Query(ctx, gq::SQL{"SELECT version, dirty FROM " + s.table + " LIMIT 1", {}});
    if (!v)
      err = v.error();
    else if (v->Count() > 0) {
      s.has = true;
      err = v->ScanRow(0, s.version, s.dirty);
    }
  }
  if (!err) err = fn(s);

  // The lock ends with the session too, should the unlock fail.
  auto [uctx, cancel] = common::WithTimeout(Context::Background(), std::chrono::seconds(10));
  // The context uctx does not depend on ctx, which may be cancelled by now. An error here leaves
  // the result of the operation as it was.
  if (auto e = Exec(uctx, s.conn, "SELECT pg_advisory_unlock($1)", {key})) {
    journal::Debug(trace::Trace(e));
    s.conn = pgpool::Conn();  // drop rather than reuse a session that may hold the lock
  }
  cancel();
  return err ? trace::Trace(err) : orvo::Error();
}

namespace {

orvo::Error StepUp(const Context& ctx, Source& src, Migrator::Session& s, std::uint64_t v) {
  Step up;
  if (auto e = src.ReadUp(v, up)) return e;
  // Going from 3 to 4 writes 4 dirty, runs the script, then writes 4 clean. If the script fails
  // the row stays at 4 dirty, and Check stops the next run.
  if (auto e = SetVersion(ctx, s, static_cast<std::int64_t>(v), true)) return e;
  if (auto e = s.conn.ExecScript(ctx, up.body)) {
    Rollback(ctx, s);  // a step that had opened its own transaction
    return orvo::Wrapf("migration {}_{} failed: {}", v, up.identifier, orvo::W(e));
  }
  return SetVersion(ctx, s, static_cast<std::int64_t>(v), false);
}

// Undoes the current version; the one before it (or none) becomes current.
orvo::Error StepDown(const Context& ctx, Source& src, Migrator::Session& s) {
  auto cur = static_cast<std::uint64_t>(s.version);
  auto prev = src.Prev(cur);
  if (!prev && !trace::Is(prev.error(), ErrNotExist)) return prev.error();
  std::int64_t to = prev ? static_cast<std::int64_t>(*prev) : -1;
  Step down;
  // Read before the version is touched, so a missing down script leaves the database as it was.
  if (auto e = src.ReadDown(cur, down)) {
    if (trace::Is(e, ErrNotExist)) return orvo::Wrapf("no down migration for version {}", cur);
    return e;
  }
  // The dirty row names the version being returned to, not the one being undone: undoing 4 with 3
  // before it writes 3 dirty.
  if (auto e = SetVersion(ctx, s, to, true)) return e;
  if (auto e = s.conn.ExecScript(ctx, down.body)) {
    Rollback(ctx, s);
    return orvo::Wrapf("migration {}_{} (down) failed: {}", cur, down.identifier, orvo::W(e));
  }
  return SetVersion(ctx, s, to, false);
}

bool Applied(const Migrator::Session& s) { return s.has && s.version >= 0; }

}  // namespace

orvo::Error Migrator::Check(Session& s, std::optional<std::uint64_t> target) {
  if (s.dirty) return orvo::Error(std::make_shared<DirtyError>(s.version));
  Step step;
  // A database at a version this program does not know is left alone.
  if (Applied(s) &&
      trace::Is(src_->ReadUp(static_cast<std::uint64_t>(s.version), step), ErrNotExist))
    return orvo::Wrapf("no migration found for version {}", s.version);
  if (target && trace::Is(src_->ReadUp(*target, step), ErrNotExist))
    return orvo::Wrapf("no migration found for version {}", *target);
  return {};
}

// Goes up first, then down, and at most one of the loops has steps to run. With versions 1, 3 and
// 7 and target 3, a database at 1 takes one step up, while one at 7 leaves the first loop at once
// and undoes 7. Without a target it goes up to the last version.
orvo::Error Migrator::Run(const Context& ctx, Session& s, std::optional<std::uint64_t> target) {
  if (auto e = Check(s, target)) return e;
  bool changed = false;
  for (;;) {
    if (target && Applied(s) && static_cast<std::uint64_t>(s.version) >= *target) break;
    auto next = Applied(s) ? src_->Next(static_cast<std::uint64_t>(s.version)) : src_->First();
    if (!next) {
      if (trace::Is(next.error(), ErrNotExist)) break;
      return next.error();
    }
    if (target && *next > *target) break;
    if (auto e = StepUp(ctx, *src_, s, *next)) return e;
    changed = true;
  }
  while (target && Applied(s) && static_cast<std::uint64_t>(s.version) > *target) {
    if (auto e = StepDown(ctx, *src_, s)) return e;
    changed = true;
  }
  return changed ? orvo::Error() : ErrNoChange;
}

orvo::Error Migrator::Up(const Context& ctx) {
  return Locked(ctx, [&](Session& s) { return Run(ctx, s, std::nullopt); });
}

orvo::Error Migrator::Migrate(const Context& ctx, std::uint64_t version) {
  return Locked(ctx, [&](Session& s) { return Run(ctx, s, version); });
}

// Undoes the applied versions, newest first; a failing step ends the loop, and the versions
// already undone stay undone.
orvo::Error Migrator::Down(const Context& ctx) {
  return Locked(ctx, [&](Session& s) -> orvo::Error {
    if (auto e = Check(s, std::nullopt)) return e;
    if (!Applied(s)) return ErrNoChange;
    while (Applied(s))
      if (auto e = StepDown(ctx, *src_, s)) return e;
    return {};
  });
}

// Writes the version without running a script and without Check, which makes it the way out of a
// dirty state. A negative number becomes -1, that is, nothing applied.
orvo::Error Migrator::Force(const Context& ctx, std::int64_t version) {
  return Locked(ctx,
                [&](Session& s) { return SetVersion(ctx, s, version < 0 ? -1 : version, false); });
}

// Also goes through Locked, so it waits for a running migration and creates the table if it is
// absent. A dirty state is returned in the info and not as an error.
orvo::Result<VersionInfo> Migrator::Version(const Context& ctx) {
  VersionInfo info;
  bool has = false;
  auto e = Locked(ctx, [&](Session& s) -> orvo::Error {
    has = s.has;
    info = VersionInfo{s.version, s.dirty};
    return {};
  });
  if (e) return Fail(e);
  if (!has) return Fail(ErrNilVersion);
  return info;
}

orvo::Error UpEmbedded(const Context& ctx, const embed::FS& fs, std::shared_ptr<pgpool::Pool> pool,
                       Options opts) {
  auto src = FSSource::New(fs);
  if (!src) return trace::Trace(src.error());
  Migrator m(*src, std::move(pool), std::move(opts));
  auto err = m.Up(ctx);
  if (auto cerr = (*src)->Close()) journal::Debug(trace::Trace(cerr));
  if (err && !trace::Is(err, ErrNoChange)) return trace::Trace(err);
  return {};
}

}  // namespace orvo::common::dbi::migrate
