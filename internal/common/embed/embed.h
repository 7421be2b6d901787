// Files compiled into the program (migrations, web frontends). A folder is
// turned into a table of name -> bytes at build time by orvo_embed() of
// cmake/embed.cmake; the table is reached through the function it names:
//
//   ORVO_EMBEDDED_FS(settingsdb_migrations)
//   auto sql = orvo::embedded::settingsdb_migrations().Get("1_init.up.sql");
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvo::common::embed {

struct File {
  std::string_view name;  // the path below the folder, with "/" separators
  std::string_view data;
};

class FS {
 public:
  // files sorted by name, as the generated table is.
  explicit FS(std::span<const File> files) : files_(files) {}

  // The bytes of the named file; nothing when there is none.
  std::optional<std::string_view> Get(std::string_view name) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), name,
                               [](const File& f, std::string_view n) { return f.name < n; });
    if (it == files_.end() || it->name != name) return std::nullopt;
    return it->data;
  }

  // Every name, sorted.
  std::vector<std::string_view> Names() const {
    std::vector<std::string_view> out;
    out.reserve(files_.size());
    for (const auto& f : files_) out.push_back(f.name);
    return out;
  }

  std::span<const File> Files() const { return files_; }

 private:
  std::span<const File> files_;
};

}  // namespace orvo::common::embed

// Declares the function that orvo_embed(... NAME name) generates.
#define ORVO_EMBEDDED_FS(name)             \
  namespace orvo::embedded {               \
  const ::orvo::common::embed::FS& name(); \
  }
