// URL references of the WebDAV core: parsed, and written back in their
// standard text form with the path percent-encoded where it must be.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/common/trace/error.h"

namespace orvo::engines::web::dav::webdav::internal {

struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;
  bool operator==(const Userinfo&) const = default;
};

// A parsed URL (RFC 3986): [scheme:][//[userinfo@]host][/]path[?query][#fragment].
// Path and Fragment are decoded; RawPath and RawFragment keep the encoded
// form when it differs from the default encoding of the decoded text.
struct Href {
  std::string Scheme;
  std::string Opaque;
  std::optional<internal::Userinfo> User;
  std::string Host;
  std::string Path;
  std::string RawPath;
  bool OmitHost = false;
  bool ForceQuery = false;
  std::string RawQuery;
  std::string Fragment;
  std::string RawFragment;

  bool operator==(const Href&) const = default;

  // Reads a URL reference, absolute or relative. Errors read
  // `parse "<url>": <reason>`.
  static orvo::Result<Href> Parse(std::string_view raw);
  // A reference of only a path.
  static Href FromPath(std::string path) {
    Href h;
    h.Path = std::move(path);
    return h;
  }

  std::string String() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;

  std::string MarshalText() const { return String(); }
  orvo::Error UnmarshalText(std::string_view s);
};

// A URL reference kept as the text it was given.
struct RawHref {
  std::string Value;
  bool operator==(const RawHref&) const = default;
  std::string MarshalText() const { return Value; }
  orvo::Error UnmarshalText(std::string_view s) {
    Value = std::string(s);
    return nullptr;
  }
};

// The decoded form of a percent-encoded path; fails on a broken escape
// (`invalid URL escape "%zz"`).
orvo::Result<std::string> PathUnescape(std::string_view s);
// The path with the characters that may not stand in a URL path encoded.
std::string PathEscape(std::string_view path);

}  // namespace orvo::engines::web::dav::webdav::internal
