// Reading and writing the node's own small files (the INI file, cfg.gob):
// only regular files of a bounded size are read, and a file is replaced
// whole or not at all.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/common/trace/error.h"

namespace orvo::config {

// The content of a regular file of at most limit bytes. Anything else (a
// directory, a FIFO, a device or a link to one) is refused before a byte is
// read, so that a wrong path neither blocks the start nor fills the memory.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit);

// Writes data to a temporary file beside path, syncs it and renames it over
// path, then syncs the directory: a full disk or a crash leaves the old file
// (or none), never a short one. The file gets the given mode.
orvo::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// As WriteFileAtomic, but never replaces a file that exists at path; false
// when one was there already (it is kept as it is).
Result<bool> CreateFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace orvo::config
