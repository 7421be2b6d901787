/*
 * Turns a request path into a name in an embedded file table and answers with that file's bytes.
 * FSHandler calls ServeTree, which decodes and cleans the path, classifies the name as file,
 * folder or missing through the mounts, and hands found data to ServeContent. ServeContent then
 * weighs the date conditions before the byte range and picks the status. The helpers keep no state
 * between requests apart from the program's modification time, which is computed once. The date
 * and path helpers are plain functions over their arguments.
 */
#include "internal/engines/router/static.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace orvo::engines::router {

namespace http = boost::beast::http;

Time ProgramModTime() {
  // The lambda runs once, on the first call, so later calls give the same time even if the file on
  // disk is replaced. When stat fails, the time of that first call stands in, cut to whole
  // seconds.
  static const Time t = []() -> Time {
    struct stat st {};
    if (::stat("/proc/self/exe", &st) == 0)
      return std::chrono::system_clock::from_time_t(st.st_mtime);
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  }();
  return t;
}

// Splits at "/" and keeps a stack of segments: "/a/./b//../c" pushes a and b, drops b at "..",
// then pushes c, giving "/a/c". A rooted path drops a ".." that has nothing to remove, while a
// relative one keeps it, so "../x" stays as it is.
std::string CleanPath(std::string_view p) {
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size() so that the last segment is handled too; j is then p.size() and i
  // moves past it, which ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  // Nothing left of a relative path, as with "" or "a/..", means the current folder.
  if (out.empty()) return ".";
  return out;
}

std::string CollapseLeadingSeparators(std::string_view location) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  // A single leading separator is an ordinary local path, so "/a" is returned unchanged while
  // "//a/b" becomes "/a/b".
  if (location.size() <= 1 || !sep(location[0]) || !sep(location[1])) return std::string(location);
  size_t i = 0;
  while (i < location.size() && sep(location[i])) i++;
  std::string out = "/";
  out += location.substr(i);
  return out;
}

std::string ContentTypeByName(std::string_view name) {
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
  // The table holds lower-case extensions, so "LOGO.PNG" has to be folded before the lookup. A
  // name without a dot leaves ext empty, matches no entry and gets the octet-stream type.
  for (char& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [e, t] : kTypes)
    if (ext == e) return std::string(t);
  return "application/octet-stream";
}

std::string HTTPDate(Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Fixed English names are used rather than strftime, whose day and month names follow the
  // process locale.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool ParseHTTPDate(std::string_view s, Time& out) {
  std::string text(s);
  // IMF-fixdate, the obsolete RFC 850 form and asctime's.
  for (const char* layout :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // A fresh tm for each layout keeps fields set by a failed attempt out of the next one.
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), layout, &tm);
    // The layout must consume the whole text; trailing characters make it fail. out is written on
    // success alone, so callers must look at the result before using it.
    if (end && *end == '\0') {
      out = std::chrono::system_clock::from_time_t(::timegm(&tm));
      return true;
    }
  }
  return false;
}

namespace {

// HTTP dates have no fraction of a second, so file times are cut to seconds before they are
// compared with one.
Time Seconds(Time t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); }

struct ByteRange {
  uint64_t start = 0, length = 0;
};

// The ranges of a "bytes=" header against size; none with ok for a header
// that is not a byte range at all (served whole), none without ok when no
// range can be satisfied.
std::vector<ByteRange> ParseRanges(std::string_view h, uint64_t size, bool& ok) {
  ok = true;
  std::vector<ByteRange> out;
  // Another unit leaves ok true with no ranges, which the caller answers with the whole file.
  if (h.substr(0, 6) != "bytes=") return out;
  h.remove_prefix(6);
  bool anySatisfiable = false;
  // Takes one comma-separated item per turn. With a size of 1000, "0-499" gives start 0 and length
  // 500, "900-" gives start 900 and length 100, and "-200" gives start 800 and length 200.
  while (!h.empty()) {
    size_t comma = h.find(',');
    std::string_view r = h.substr(0, comma);
    h = comma == std::string_view::npos ? std::string_view{} : h.substr(comma + 1);
    while (!r.empty() && r.front() == ' ') r.remove_prefix(1);
    while (!r.empty() && r.back() == ' ') r.remove_suffix(1);
    if (r.empty()) continue;
    size_t dash = r.find('-');
    if (dash == std::string_view::npos) {
      ok = false;
      return {};
    }
    std::string_view a = r.substr(0, dash), b = r.substr(dash + 1);
    auto num = [](std::string_view t, uint64_t& v) {
      // Nineteen digits are at most 10^19 - 1, which fits in 64 unsigned bits, so the
      // multiplication below cannot overflow.
      if (t.empty() || t.size() > 19) return false;
      v = 0;
      for (char ch : t) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + uint64_t(ch - '0');
      }
      return true;
    };
    ByteRange br;
    if (a.empty()) {
      uint64_t n = 0;
      if (!num(b, n)) {
        ok = false;
        return {};
      }
      // A suffix of zero bytes selects nothing; it is skipped, not treated as malformed, so
      // another item can still be satisfied.
      if (n == 0) continue;
      // A suffix longer than the data means all of it, and the cap keeps size - n from wrapping.
      if (n > size) n = size;
      br.start = size - n;
      br.length = n;
    } else {
      uint64_t s = 0;
      if (!num(a, s)) {
        ok = false;
        return {};
      }
      // A start past the end makes this item unsatisfiable but not malformed. Past this check size
      // is at least 1, so size - 1 below cannot wrap.
      if (s >= size) continue;
      uint64_t e = size - 1;
      if (!b.empty()) {
        if (!num(b, e) || e < s) {
          ok = false;
          return {};
        }
        if (e >= size) e = size - 1;
      }
      br.start = s;
      br.length = e - s + 1;
    }
    anySatisfiable = true;
    out.push_back(br);
  }
  if (!anySatisfiable) ok = false;
  return out;
}

// Gives the request path as a tree name without a leading "/", empty for the root, or nothing when
// it cannot be decoded. Decoding comes before cleaning so that percent-encoded dots are resolved
// too: "/a/%2e%2e/b" becomes "b".
std::optional<std::string> PathName(Ctx& c) {
  std::string raw = c.RawPath();
  auto decoded = PathUnescape(raw);
  if (!decoded) return std::nullopt;
  std::string rooted = "/";
  // The bool serves as the count of characters to drop, so the result starts with one added "/"
  // whether or not the decoded path had its own.
  rooted += std::string_view(*decoded).substr(!decoded->empty() && decoded->front() == '/');
  std::string name = CleanPath(rooted);
  return name == "/" ? std::string() : name.substr(1);
}

enum class Kind { Missing, File, Dir };

// The table's name of a tree name, by the mount that holds it.
std::string Resolve(const FileTree& t, const std::string& name) {
  // The longest matching mount path wins. The check for "/" after it keeps a mount at "app" from
  // claiming "apple.js". With "app" mounted on "dist", "app/x.js" becomes "dist/x.js".
  const FileTree::Mount* best = nullptr;
  for (const auto& m : t.mounts) {
    bool under = m.at.empty() || name == m.at ||
                 (name.size() > m.at.size() && name.compare(0, m.at.size(), m.at) == 0 &&
                  name[m.at.size()] == '/');
    if (under && (!best || m.at.size() > best->at.size())) best = &m;
  }
  if (!best) return {};
  // The min covers a name equal to the mount path, where skipping one more character would pass
  // the end and make substr throw.
  std::string rest =
      best->at.empty() ? name : name.substr(std::min(name.size(), best->at.size() + 1));
  if (best->root.empty()) return rest;
  return rest.empty() ? best->root : best->root + "/" + rest;
}

// Binary search needs the table sorted by name: the first entry not below "dir/" is then the first
// file in that folder, if there is one. The slash in the prefix keeps "app.js" from making "app" a
// folder.
bool HasFilesBelow(const FileTree& t, const std::string& full) {
  std::string prefix = full.empty() ? "" : full + "/";
  auto files = t.fs->Files();
  auto it = std::lower_bound(
      files.begin(), files.end(), prefix,
      [](const common::embed::File& f, const std::string& p) { return f.name < p; });
  return it != files.end() && it->name.substr(0, prefix.size()) == prefix;
}

// An exact file match is tried before the folder checks, and the empty name is the root, so it is
// not looked up as a file.
Kind KindOf(const FileTree& t, const std::string& name) {
  std::string full = Resolve(t, name);
  if (!name.empty() && t.fs->Get(full)) return Kind::File;
  if (HasFilesBelow(t, full)) return Kind::Dir;
  // A folder that exists only as the path of a mount.
  for (const auto& m : t.mounts)
    if (!m.at.empty() && (name.empty() || m.at.compare(0, name.size() + 1, name + "/") == 0))
      return Kind::Dir;
  return Kind::Missing;
}

std::optional<std::string_view> FileOf(const FileTree& t, const std::string& name) {
  return t.fs->Get(Resolve(t, name));
}

}  // namespace

orvo::Error ServeContent(Ctx& c, std::string_view name, std::string_view data, Time modTime) {
  auto& res = c.Res();
  const auto& req = c.Req();
  // Without this cut, a file changed at 10:00:00.4 would look newer than the 10:00:00 its own
  // Last-Modified sent out, and a client repeating that date would not get a 304.
  Time mod = Seconds(modTime);
  // A default time means unknown: no Last-Modified is sent and the date conditions are skipped.
  bool hasMod = modTime != Time{};
  res.set(http::field::accept_ranges, "bytes");
  if (hasMod) res.set(http::field::last_modified, HTTPDate(mod));
  bool getOrHead = req.method() == http::verb::get || req.method() == http::verb::head;

  // The order of the checks matters: a failed If-Unmodified-Since ends with 412 before
  // If-Modified-Since can give 304, and both come before the range. A date that does not parse is
  // ignored.
  if (auto it = req.find(http::field::if_unmodified_since); it != req.end() && hasMod) {
    Time t;
    if (ParseHTTPDate(std::string_view(it->value().data(), it->value().size()), t) && mod > t)
      return c.NoContent(412);
  }
  if (auto it = req.find(http::field::if_modified_since); it != req.end() && hasMod && getOrHead) {
    Time t;
    if (ParseHTTPDate(std::string_view(it->value().data(), it->value().size()), t) && mod <= t) {
      res.erase(http::field::content_type);
      return c.NoContent(304);
    }
  }

  std::string ctype = ContentTypeByName(name);
  uint64_t size = data.size();
  auto rangeIt = req.find(http::field::range);
  bool useRange = rangeIt != req.end() && getOrHead;
  if (useRange) {
    // If-Range asks for the part only when the file has not changed since that date; otherwise the
    // range is dropped and the whole file is sent with 200.
    if (auto ir = req.find(http::field::if_range); ir != req.end()) {
      Time t;
      // Only a date can match: the files carry no entity tags.
      useRange = hasMod &&
                 ParseHTTPDate(std::string_view(ir->value().data(), ir->value().size()), t) &&
                 mod <= t;
    }
  }
  if (useRange) {
    bool ok = true;
    auto ranges =
        ParseRanges(std::string_view(rangeIt->value().data(), rangeIt->value().size()), size, ok);
    if (!ok) {
      res.set(http::field::content_range, fmt::format("bytes */{}", size));
      return c.Blob(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
    }
    // No range or several ranges fall through to the full reply. The end in Content-Range is
    // inclusive, so start 0 and length 500 of 1000 read "bytes 0-499/1000".
    if (ranges.size() == 1) {
      const auto& r = ranges.front();
      res.set(http::field::content_range,
              fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
      return c.Blob(206, ctype, std::string(data.substr(r.start, r.length)));
    }
  }
  return c.Blob(200, ctype, std::string(data));
}

orvo::Error ServeTree(Ctx& c, const FileTree& tree,
                      const std::function<orvo::Error(Ctx&)>& missing) {
  auto name = PathName(c);
  if (!name) return NewHTTPError(500);
  Kind k = KindOf(tree, *name);
  if (k == Kind::Missing) return missing(c);
  // The redirect is built from the raw path, which keeps its percent-encoding; the decoded name
  // would change the address.
  std::string raw = c.RawPath();
  if (k == Kind::Dir) {
    // Relative links in an index page resolve against the folder only when the address ends in
    // "/". The leading run is collapsed because a browser reads a location starting with "//" as a
    // host name.
    if (raw.empty() || raw.back() != '/')
      return c.Redirect(301, CollapseLeadingSeparators(raw + "/"));
    std::string index = name->empty() ? "index.html" : *name + "/index.html";
    auto data = FileOf(tree, index);
    if (!data) return missing(c);
    return ServeContent(c, index, *data, tree.modTime);
  }
  auto data = FileOf(tree, *name);
  if (!data) return missing(c);
  return ServeContent(c, *name, *data, tree.modTime);
}

orvo::Error FSHandler(Ctx& c, const FileTree& tree, std::string_view redirectFormat) {
  // The format is known only at run time, so fmt checks it here and throws on a malformed one. It
  // needs a "{}" where the URI goes.
  auto missing = [&](Ctx& cc) {
    return cc.Redirect(307, fmt::format(fmt::runtime(redirectFormat), cc.RequestURI()));
  };
  // Checked ahead of ServeTree, which would return an HTTP error for the same path instead of a
  // bare 500.
  if (!PathUnescape(c.RawPath())) return c.NoContent(500);
  return ServeTree(c, tree, missing);
}

}  // namespace orvo::engines::router
