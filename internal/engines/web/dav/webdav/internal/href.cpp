/*
 * Turns URL text into an Href and an Href back into text. Parsing cuts the fragment first, then
 * scheme, query and authority, and takes the rest as the path; percent escapes are decoded only
 * after the cutting, so an escaped delimiter splits nothing. ShouldEscape holds the table of what
 * each part may contain, and encoding, decoding and validation consult it. Writing prefers the
 * kept raw form of a path or fragment as long as it still decodes to the decoded field.
 */
#include "internal/engines/web/dav/webdav/internal/href.h"

#include <fmt/format.h>

#include "internal/common/util/text.h"

namespace orvo::engines::web::dav::webdav::internal {

namespace {

// The part of the URL at hand: it decides which reserved characters stand for themselves and
// whether Unescape applies its stricter host rules.
enum class Mode { Path, Host, UserPassword, Fragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked c with IsHex; another character gives a meaningless number, not an
// error.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool In(unsigned char c, std::string_view set) {
  return c != 0 && set.find(char(c)) != std::string_view::npos;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Brackets and colons must stay in a host such as [::1]:80, because the port is kept as part of
  // it.
  if (mode == Mode::Host && In(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (In(c, "-_.~")) return false;
  if (In(c, "$&+,/:;=?@")) {
    switch (mode) {
      case Mode::Path:
        // Of these characters only the question mark would end a path.
        return c == '?';
      case Mode::UserPassword:
        return c == '@' || c == '/' || c == '?' || c == ':';
      case Mode::Fragment:
        return false;
      case Mode::Host:
        // Only '/', '?' and '@' get here, since the host set above has let the others through.
        return true;
    }
  }
  if (mode == Mode::Fragment && In(c, "!()*")) return false;
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that the byte 0xC3 gives the table index 12 and becomes %C3; a negative char
    // would index before the table.
    auto c = static_cast<unsigned char>(ch);
    if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// The first pass checks the whole text, so the second can read two digits after each percent sign
// without looking again. A plus sign stays a plus sign.
orvo::Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
        return Fail(Wrapf("invalid URL escape {}", common::util::GoQuote(s.substr(i, 3))));
      // In a host, escapes are for bytes from 0x80 up, and for the percent sign itself: %C3 and
      // %25 pass, %41 is refused.
      if (mode == Mode::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return Fail(Wrapf("invalid URL escape {}", common::util::GoQuote(s.substr(i, 3))));
      i += 3;
    } else {
      if (mode == Mode::Host && static_cast<unsigned char>(s[i]) < 0x80 &&
          ShouldEscape(static_cast<unsigned char>(s[i]), mode))
        return Fail(
            Wrapf("invalid character {} in host name", common::util::GoQuote(s.substr(i, 1))));
      i++;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // For %2F this is 2 << 4 | 15 = 47, a slash that can no longer be told from a separator;
      // RawPath exists to keep that difference.
      out += char(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A percent sign passes whatever follows it, so callers must still run Unescape on the text.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!In(c, "!$&'()*+,;=:@[]%") && ShouldEscape(c, mode)) return false;
  }
  return true;
}

// A lone colon counts as an empty port, and the number has no upper bound here: ":99999" passes.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

orvo::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The colons inside the brackets are not port separators: in [::1]:8080 only ":8080" is
    // checked as the port.
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(NewError("missing ']' in host"));
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort))
      return Fail(Wrapf("invalid port {} after host", common::util::GoQuote(colonPort)));
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort))
      return Fail(Wrapf("invalid port {} after host", common::util::GoQuote(colonPort)));
  }
  return Unescape(host, Mode::Host);
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!IsAlnum(c) && !In(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

orvo::Error ParseAuthority(std::string_view authority, Href& u) {
  // The last '@' separates, so in "a@b@host" the user information is "a@b".
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.Host = *host;
  if (at == std::string_view::npos) return nullptr;
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return NewError("net/url: invalid userinfo");
  Userinfo ui;
  // The first colon separates, before decoding: "u:p:q" has the password "p:q", and %3A in a name
  // stays part of the name.
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (!name) return name.error();
  ui.Username = *name;
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!pass) return pass.error();
    ui.Password = *pass;
    // Keeps "u:@host", with an empty password, apart from "u@host", with none.
    ui.PasswordSet = true;
  }
  u.User = ui;
  return nullptr;
}

orvo::Error ParseNoFragment(std::string_view raw, Href& u) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return NewError("net/url: invalid control character in URL");
  if (raw == "*") {
    u.Path = "*";
    return nullptr;
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" has none and is refused further down for its
      // colon.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return NewError("missing protocol scheme");
      u.Scheme = common::util::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // A scheme without a following slash, as in "mailto:x", has no host or path to split; the
      // query is already cut off.
      u.Opaque = std::string(rest);
      return nullptr;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return NewError("first path segment in URL cannot contain colon");
  }
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (auto err = ParseAuthority(authority, u)) return err;
  } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.OmitHost = true;
  }
  auto path = Unescape(rest, Mode::Path);
  if (!path) return path.error();
  u.Path = *path;
  // "/a%20b" encodes back to itself and needs no raw form; "/a%2Fb" would come back as "/a/b", so
  // it is kept.
  u.RawPath = Escape(u.Path, Mode::Path) == rest ? std::string() : std::string(rest);
  return nullptr;
}

}  // namespace

orvo::Result<Href> Href::Parse(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  Href h;
  if (auto err = ParseNoFragment(u, h))
    return Fail(Wrapf("parse {}: {}", common::util::GoQuote(u), W(err)));
  if (hash == std::string_view::npos) return h;
  std::string_view frag = raw.substr(hash + 1);
  // A trailing '#' with nothing after it is dropped and not written back.
  if (frag.empty()) return h;
  auto f = Unescape(frag, Mode::Fragment);
  if (!f) return Fail(Wrapf("parse {}: {}", common::util::GoQuote(raw), W(f.error())));
  h.Fragment = *f;
  h.RawFragment = Escape(h.Fragment, Mode::Fragment) == frag ? std::string() : std::string(frag);
  return h;
}

orvo::Error Href::UnmarshalText(std::string_view s) {
  auto h = Parse(s);
  // Parse fills a fresh value, so a failure leaves this one as it was.
  if (!h) return h.error();
  *this = std::move(*h);
  return nullptr;
}

std::string Href::EscapedPath() const {
  // The raw form is used only while it decodes to Path, so code that changes Path alone gets the
  // new path and not a stale RawPath.
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::Path)) {
    auto p = Unescape(RawPath, Mode::Path);
    if (p && *p == Path) return RawPath;
  }
  // Escape would turn the asterisk into %2A.
  if (Path == "*") return "*";
  return Escape(Path, Mode::Path);
}

std::string Href::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Mode::Fragment)) {
    auto f = Unescape(RawFragment, Mode::Fragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Mode::Fragment);
}

std::string Href::String() const {
  std::string buf;
  if (!Scheme.empty()) buf += Scheme + ":";
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) buf += "//";
        if (User) {
          buf += Escape(User->Username, Mode::UserPassword);
          if (User->PasswordSet) buf += ":" + Escape(User->Password, Mode::UserPassword);
          buf += '@';
        }
        if (!Host.empty()) buf += Escape(Host, Mode::Host);
      }
    }
    std::string path = EscapedPath();
    // Without this slash the host "h" and the path "a" would run together as "//ha".
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
    if (buf.empty()) {
      // A relative path "a:b" would be read back as the scheme "a", so it is written "./a:b".
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) buf += "?" + RawQuery;
  if (!Fragment.empty()) buf += "#" + EscapedFragment();
  return buf;
}

orvo::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::Path); }

std::string PathEscape(std::string_view path) { return Escape(path, Mode::Path); }

}  // namespace orvo::engines::web::dav::webdav::internal
