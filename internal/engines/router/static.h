// Files of a single-page application compiled into the program, served byte
// for byte with their content type, Last-Modified, conditional requests and
// byte ranges.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/embed/embed.h"
#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::router {

using Time = std::chrono::system_clock::time_point;

// Folders of an embedded file table served as one tree, with the time its
// files are served as modified at. Each mount puts a folder of the table
// (root, without a trailing "/"; empty for all of it) at a path of the tree
// (at; empty for the tree's root); the mount with the longest path wins.
struct FileTree {
  struct Mount {
    std::string at;
    std::string root;
  };
  const common::embed::FS* fs = nullptr;
  std::vector<Mount> mounts{{"", ""}};
  Time modTime{};
};

// The modification time of the running program: the embedded files change
// only with it.
Time ProgramModTime();

// Go's path.Clean: "." and ".." resolved, repeated "/" removed, no trailing
// "/" except for the root.
std::string CleanPath(std::string_view p);
// A location whose first two characters are each "/" or "\" has its
// leading run of them replaced by one "/", so that it cannot name another
// host; shorter locations stay as they are.
std::string CollapseLeadingSeparators(std::string_view location);

// The content type of a file name by its extension.
std::string ContentTypeByName(std::string_view name);

// HTTP dates (RFC 7231 IMF-fixdate).
std::string HTTPDate(Time t);
bool ParseHTTPDate(std::string_view s, Time& out);

// Sends data as the reply of a GET or HEAD request with Last-Modified
// modTime, answering If-Modified-Since, If-Unmodified-Since, If-Range and a
// single byte range (a request for several ranges gets the whole file).
orvo::Error ServeContent(Ctx& c, std::string_view name, std::string_view data, Time modTime);

// Serves the request's path from the tree. A name that is not in the tree,
// or a folder without "index.html", is handed to missing; a folder asked
// without a trailing "/" is redirected 301 to the path with it; a path that
// cannot be percent-decoded fails with HTTP 500.
orvo::Error ServeTree(Ctx& c, const FileTree& tree,
                      const std::function<orvo::Error(Ctx&)>& missing);

// The single-page application's handler of the DAV web server: everything
// that is not found is redirected 307 to redirectFormat ("/?redirect=%s"
// with "{}" for the raw request URI), so that the application shows its own
// page for the path; an undecodable path answers 500 with no body.
orvo::Error FSHandler(Ctx& c, const FileTree& tree, std::string_view redirectFormat);

}  // namespace orvo::engines::router
