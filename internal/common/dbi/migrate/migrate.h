// The schema-migration runner: numbered up and down steps read from a
// migration source (SQL files embedded into the program) are applied in
// version order, and the applied version is kept in a migrations table of the
// database, `schema_migrations(version, dirty)` by default.
//
// While it works the runner holds a database-wide advisory lock, so processes
// that migrate one database at the same time apply each step once. A step
// that fails leaves its version marked dirty; every later run refuses to go
// on (DirtyError) until an operator repairs the database and calls Force.
//
// A step runs as it is written, in one exchange with the server: a file that
// wants its own transaction says BEGIN and COMMIT itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/embed/embed.h"
#include "internal/common/trace/error.h"

namespace orvo::common::dbi::migrate {

using orvo::common::Context;

// "file does not exist": the source has no such version or step.
extern const orvo::Error ErrNotExist;
// "no change": there was nothing to apply.
extern const orvo::Error ErrNoChange;
// "no migration": the database has no applied version yet.
extern const orvo::Error ErrNilVersion;

// A failed step left this version half applied.
class DirtyError : public orvo::ErrorValue {
 public:
  explicit DirtyError(std::int64_t v) : Version(v) {}
  std::string Text() const override;
  std::int64_t Version;
};

// One step as read from the source.
struct Step {
  std::string body;
  std::string identifier;  // the title of the file ("init" of 00000001_init.up.sql)
};

// Where the steps come from. Versions are ordered; Next and Prev give the
// neighbouring version, or ErrNotExist at either end (and for a version the
// source does not have).
class Source {
 public:
  virtual ~Source() = default;
  // A source over `address` below this one (a sub-folder).
  virtual orvo::Result<std::shared_ptr<Source>> Open(std::string_view address) = 0;
  virtual orvo::Error Close() = 0;
  virtual orvo::Result<std::uint64_t> First() = 0;
  virtual orvo::Result<std::uint64_t> Prev(std::uint64_t version) = 0;
  virtual orvo::Result<std::uint64_t> Next(std::uint64_t version) = 0;
  // The step's text; the identifier is set also when reading fails.
  virtual orvo::Error ReadUp(std::uint64_t version, Step& out) = 0;
  virtual orvo::Error ReadDown(std::uint64_t version, Step& out) = 0;
};

// A source over a table of files (embedded folders, or a table a test
// makes): the files "<version>_<title>.up.<ext>" and "<version>_<title>.down.<ext>"
// directly inside `dir`. Other files are left alone; two files for one
// version and direction are an error.
class FSSource : public Source {
 public:
  static orvo::Result<std::shared_ptr<FSSource>> New(const embed::FS& fs, std::string dir = {});

  orvo::Result<std::shared_ptr<Source>> Open(std::string_view address) override;
  orvo::Error Close() override { return {}; }
  orvo::Result<std::uint64_t> First() override;
  orvo::Result<std::uint64_t> Prev(std::uint64_t version) override;
  orvo::Result<std::uint64_t> Next(std::uint64_t version) override;
  orvo::Error ReadUp(std::uint64_t version, Step& out) override;
  orvo::Error ReadDown(std::uint64_t version, Step& out) override;

 private:
  struct Files {
    std::string identifier;
    std::optional<std::string_view> up, down;
  };
  FSSource(const embed::FS& fs, std::string dir) : fs_(&fs), dir_(std::move(dir)) {}
  orvo::Error Read(std::uint64_t version, bool up, Step& out);

  const embed::FS* fs_;
  std::string dir_;
  std::map<std::uint64_t, Files> versions_;
};

struct Options {
  // The migrations table; a name outside the identifier pattern is refused.
  std::string Table = "schema_migrations";
};

struct VersionInfo {
  std::int64_t Version = -1;
  bool Dirty = false;
};

class Migrator {
 public:
  Migrator(std::shared_ptr<Source> src, std::shared_ptr<pgpool::Pool> pool, Options opts = {});

  // Applies every pending step upward; ErrNoChange when there is none.
  orvo::Error Up(const Context& ctx);
  // Undoes every applied step; ErrNoChange when there is none.
  orvo::Error Down(const Context& ctx);
  // Goes up or down to the given version; ErrNoChange when it is current.
  orvo::Error Migrate(const Context& ctx, std::uint64_t version);
  // Records the version as applied and clean without running anything (-1:
  // none), for an operator who has repaired the database.
  orvo::Error Force(const Context& ctx, std::int64_t version);
  // The applied version; ErrNilVersion when there is none.
  orvo::Result<VersionInfo> Version(const Context& ctx);

 public:
  struct Session;  // a borrowed connection holding the lock, and the version it found

 private:
  template <class F>
  orvo::Error Locked(const Context& ctx, F&& fn);
  orvo::Error Check(Session& s, std::optional<std::uint64_t> target);
  orvo::Error Run(const Context& ctx, Session& s, std::optional<std::uint64_t> target);

  std::shared_ptr<Source> src_;
  std::shared_ptr<pgpool::Pool> pool_;
  Options opts_;
};

// Applies every pending up step of the embedded folder to the database
// behind pool; "no change" is success. Closing the source only logs.
orvo::Error UpEmbedded(const Context& ctx, const embed::FS& fs, std::shared_ptr<pgpool::Pool> pool,
                       Options opts = {});

}  // namespace orvo::common::dbi::migrate
