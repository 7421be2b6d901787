/*
 * Locates the node's INI file, parses it into typed settings and adds a sealing key when there is
 * none. GetIni runs the chain: FindIniFile picks or creates the path, ReadRegularFile loads it,
 * ReadIni lets ParseIni split the text into sections of strings, and FillSection converts those by
 * field type with the Go literal parsers. ReadIni then fills in defaults and checks the ports.
 * EnsureSealingKey edits the file itself, so it needs both the path and a record already read from
 * there. Nothing here assigns the global Ini: GetIni hands its record to the caller.
 */
#include "config/ini.h"

#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/mp11/algorithm.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "config/files.h"
#include "config/oserror.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"

#ifndef ORVO_DEFAULT_ADMIN_PASSWORD
// A build may define its own value. It goes into the default file as written, so a quote or
// backslash in it is subject to quote trimming and the escape rules when the file is read back.
#define ORVO_DEFAULT_ADMIN_PASSWORD "qwzfe"
#endif

namespace orvo::config {

namespace trace = orvo::common::trace;
namespace util = orvo::common::util;

IniStruct Ini;

namespace {

constexpr std::string_view kFileName = "orvo.conf";
constexpr std::string_view kEtcDir = "/etc";
// A longer line fails the read, as it does for the line scanners the file
// format was first read with.
constexpr size_t kMaxLine = 64 * 1024 - 1;
// The file holds a dozen lines; anything near this size is not an INI file.
constexpr size_t kMaxFileSize = 1024 * 1024;

const std::string kDefaultText = std::string(
                                     "[global]\n"
                                     "dataDir = /opt/orvo/data\n"
                                     "\n"
                                     "[Log]\n"
                                     "debug = false\n"
                                     "crashReportsCount = 10\n"
                                     "\n"
                                     "[WEB]\n"
                                     "adminPassword = ") +
                                 ORVO_DEFAULT_ADMIN_PASSWORD +
                                 "\n"
                                 "httpPort = 8888\n"
                                 "httpsPort = 9999\n"
                                 "ctlPort = 8899\n";

// Strips quotes of either kind from both ends without asking for a matching pair. The value is
// therefore the inside of a literal by the time UnquoteGoString sees it, and a value without
// quotes works just as well.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// The home directory of the user running the process; empty when unknown.
std::string HomeDir() {
  // An empty HOME counts as unset, and the user database is asked instead.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  // The strings of pw live in buf, so pw_dir has to be copied into the returned string before buf
  // goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return {};
}

// Whether the path exists; an error for any failure other than absence.
Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only ENOENT means "not there". With any other error FindIniFile stops, rather than pass over a
  // file it could not look at.
  if (errno == ENOENT) return false;
  return trace::Failure(OsError("stat", path, errno));
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks where digit separators stand: an underscore must follow a digit or a base prefix and have
// a digit after it. saw keeps the kind of the last character: '^' for the start, '0' for a digit
// or prefix, '_' for an underscore, '!' for anything else. So 1_000 and 0x_1F pass, while _1, 1__0
// and 1_ fail.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lower-cases an ASCII letter, so 0X is taken like 0x.
    char p = char(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && HexVal(c) >= 0)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Walks the members listed in BOOST_DESCRIBE_STRUCT, so a new field is read only once it is listed
// there. A missing key leaves its field alone; a value that cannot be converted sets it to zero,
// which ReadIni may then replace with a default.
template <class Section>
void FillSection(Section& sec, const std::map<std::string, std::string>& keys) {
  using Members = boost::describe::describe_members<Section, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto m) {
    auto it = keys.find(util::ToLower(m.name));
    if (it == keys.end()) return;
    auto& field = sec.*m.pointer;
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<F, bool>) {
      if (!ParseGoBool(it->second, field)) field = false;
    } else if constexpr (std::is_same_v<F, int64_t>) {
      if (!ParseGoInt(it->second, field)) field = 0;
    } else {
      // What is neither bool nor int64_t must be a std::string; a field of another type needs a
      // branch of its own.
      if (!UnquoteGoString(it->second, field)) field.clear();
    }
  });
}

}  // namespace

std::string_view DefaultIniText() { return kDefaultText; }

// The return value tells whether s is a known spelling, out what it means: "0" returns true with
// out false, "yes" returns false and leaves out untouched.
bool ParseGoBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return out = false, true;
  return false;
}

// The prefix picks the base, the digits add up to an unsigned magnitude, and the sign is applied
// last. out changes only on success.
bool ParseGoInt(std::string_view s0, int64_t& out) {
  std::string_view s = s0;
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  unsigned base = 10;
  if (s[0] == '0') {
    // A letter prefix counts only with something behind it: "0x" alone is taken as octal and fails
    // on the x. "08" fails too, as 8 is no octal digit, while a lone "0" has no digits left and
    // gives 0.
    char p = s.size() >= 3 ? char(s[1] | 0x20) : 0;
    if (p == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = HexVal(c);
    if (d < 0 || unsigned(d) >= base) return false;
    // Tests before multiplying whether n * base + d still fits; unsigned arithmetic would
    // otherwise wrap to a wrong, smaller number.
    if (n > (UINT64_MAX - unsigned(d)) / base) return false;
    n = n * base + unsigned(d);
  }
  // The loop only skipped the underscores. Their places are judged on s0, because the sign and
  // prefix are already cut from s.
  if (underscores && !UnderscoreOK(s0)) return false;
  // The two limits differ by one: 2^63 is refused as a positive number but accepted as a negative
  // one, where 0 - n yields INT64_MIN.
  constexpr uint64_t cutoff = uint64_t(1) << 63;
  if (!neg && n >= cutoff) return false;
  if (neg && n > cutoff) return false;
  out = neg ? int64_t(0 - n) : int64_t(n);
  return true;
}

// Builds the text aside, so out is unchanged on failure. A bare double quote is refused because it
// would have ended the literal.
bool UnquoteGoString(std::string_view s, std::string& out) {
  std::string res;
  res.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return false;
    if (c >= 0x80) {
      // Go reads the text as UTF-8: a byte that starts no character becomes
      // U+FFFD.
      util::Rune r = util::DecodeRune(s.substr(i));
      util::AppendRune(res, r.r);
      i += static_cast<size_t>(r.width);
      continue;
    }
    if (c != '\\') {
      res += char(c);
      i++;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        res += '\a';
        break;
      case 'b':
        res += '\b';
        break;
      case 'f':
        res += '\f';
        break;
      case 'n':
        res += '\n';
        break;
      case 'r':
        res += '\r';
        break;
      case 't':
        res += '\t';
        break;
      case 'v':
        res += '\v';
        break;
      case '\\':
        res += '\\';
        break;
      case '"':
        res += '"';
        break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > s.size()) return false;
        char32_t v = 0;
        for (size_t k = 0; k < n; k++) {
          int d = HexVal(s[i + k]);
          if (d < 0) return false;
          v = v << 4 | char32_t(d);
        }
        i += n;
        if (e == 'x') {
          res += char(v);
        } else {
          // Surrogate halves and values past the last code point are not characters and have no
          // UTF-8 form.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
          util::AppendRune(res, v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // The first octal digit is already in e, so exactly two more must follow: \101 gives 64 +
        // 0 + 1 = 65, an 'A'. \400 would be 256, too much for a byte.
        unsigned v = unsigned(e - '0');
        if (i + 2 > s.size()) return false;
        for (size_t k = 0; k < 2; k++) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + unsigned(d - '0');
        }
        if (v > 255) return false;
        i += 2;
        res += char(v);
        break;
      }
      default:
        return false;
    }
  }
  out = std::move(res);
  return true;
}

Result<IniSections> ParseIni(std::string_view text) {
  IniSections out;
  std::map<std::string, std::string>* section = nullptr;
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    lineNo++;
    if (raw.size() > kMaxLine)
      return Fail(trace::Errorf("line {} of the INI file is longer than 64 KiB", lineNo));
    // White space as Unicode has it (a no-break space too), as every text
    // of the system is trimmed.
    std::string_view line = util::TrimSpace(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']')
        return Fail(trace::Errorf("invalid INI syntax on line {}: {}", lineNo, line));
      // A repeated header continues its section. The pointer stays valid because inserting into a
      // std::map moves no element. A lone "[" has failed the check above, so size() - 2 cannot
      // wrap.
      section = &out[std::string(line.substr(1, line.size() - 2))];
      continue;
    }
    // The first '=' splits the line, so "k = a = b" keeps "a = b" as its value. When a key is
    // repeated, the last value wins.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0)
      return Fail(trace::Errorf("invalid INI syntax on line {}: {}", lineNo, line));
    // Keys before the first section belong to none and are dropped.
    if (!section) continue;
    (*section)[util::ToLower(util::TrimSpace(line.substr(0, eq)))] =
        std::string(TrimQuotes(util::TrimSpace(line.substr(eq + 1))));
  }
  return out;
}

Result<IniStruct> ReadIni(std::string_view text) {
  auto parsed = ParseIni(text);
  if (!parsed) return trace::Failure(parsed);
  IniStruct ini;
  auto section = [&](const char* name) -> const std::map<std::string, std::string>* {
    auto it = parsed->find(name);
    return it == parsed->end() ? nullptr : &it->second;
  };
  const auto* global = section("global");
  if (!global) return Fail(trace::Errorf("Invalid INI section ({})", "global"));
  FillSection(ini.Global, *global);
  const auto* log = section("Log");
  if (!log) return Fail(trace::Errorf("Invalid INI section ({})", "Log"));
  FillSection(ini.Log, *log);
  const auto* web = section("WEB");
  if (!web) return Fail(trace::Errorf("Invalid INI section ({})", "WEB"));
  FillSection(ini.WEB, *web);
  // Zero stands for a missing key, an unreadable value and a literal 0 alike. The defaults must
  // come before the range check, or a file without ctlPort would be refused.
  if (ini.WEB.HttpPort == 0) ini.WEB.HttpPort = 8888;
  if (ini.WEB.HttpsPort == 0) ini.WEB.HttpsPort = 9999;
  if (ini.WEB.CtlPort == 0) ini.WEB.CtlPort = 8899;
  if (ini.Log.CrashReportsCount == 0) ini.Log.CrashReportsCount = 10;
  // A port the system cannot bind would be cut to 16 bits or switch a
  // service off without a word.
  for (auto [key, port] :
       {std::pair{"httpPort", ini.WEB.HttpPort}, std::pair{"httpsPort", ini.WEB.HttpsPort},
        std::pair{"ctlPort", ini.WEB.CtlPort}})
    if (port < 1 || port > 65535)
      return Fail(trace::Errorf("INI key {} = {} is not a port (1 to 65535)", key, port));
  return ini;
}

Result<std::string> FindIniFile() {
  std::string etc = std::string(kEtcDir) + "/" + std::string(kFileName);
  auto inEtc = Exists(etc);
  if (!inEtc) return trace::Failure(inEtc);
  if (*inEtc) return etc;

  std::string home = HomeDir();
  // With no home directory known, the name is relative to the working directory.
  std::string path = home.empty() ? std::string(kFileName) : home + "/" + std::string(kFileName);
  auto inHome = Exists(path);
  if (!inHome) return trace::Failure(inHome);
  if (*inHome) return path;

  // The default file holds the administrator password, so it is readable by
  // its owner only. It appears whole or not at all: a full disk must not
  // leave a short file that fails every later start.
  auto created = CreateFileAtomic(path, kDefaultText, 0600);
  // Only an error matters here: false means the file appeared after the check, and it is then used
  // as it is.
  if (!created) return trace::Failure(created);
  return path;
}

Result<IniStruct> GetIni() {
  auto path = FindIniFile();
  if (!path) return trace::Failure(path);
  auto text = ReadRegularFile(*path, kMaxFileSize);
  if (!text) return trace::Failure(text);
  auto ini = ReadIni(*text);
  if (!ini) return trace::Failure(ini);
  return ini;
}

Result<std::string> SealingKeyBytes(std::string_view hex) {
  if (hex.size() != 64)
    return Fail(
        trace::Errorf("INI key sealingKey must be 64 hexadecimal digits, not {}", hex.size()));
  std::string out;
  // Two digits make a byte, the high one first: "af" gives 10 * 16 + 15 = 175.
  for (size_t i = 0; i < hex.size(); i += 2) {
    int h = HexVal(hex[i]), l = HexVal(hex[i + 1]);
    if (h < 0 || l < 0) return Fail(trace::Error("INI key sealingKey is not hexadecimal"));
    out += char(h * 16 + l);
  }
  return out;
}

// A key that is present is only validated, and the file is not touched. A new one reaches the file
// before ini, so a failure on the way leaves ini without a key the file lacks.
Result<bool> EnsureSealingKey(const std::string& path, IniStruct& ini) {
  if (!ini.WEB.SealingKey.empty()) {
    auto key = SealingKeyBytes(ini.WEB.SealingKey);
    if (!key) return trace::Failure(key);
    return false;
  }
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1)
    return Fail(trace::Error("no random bytes for a new sealing key"));
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : raw) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  auto text = ReadRegularFile(path, kMaxFileSize);
  if (!text) return trace::Failure(text);
  // The key goes right below the [WEB] header, so that the section keeps
  // every line it had.
  std::string out;
  bool placed = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // The line keeps its newline, so the old text is copied byte for byte around the new line.
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    out += line;
    if (!placed && util::TrimSpace(line) == "[WEB]") {
      // A header that ends the file without a newline gets one, or the key would land on the
      // header's own line.
      if (out.back() != '\n') out += '\n';
      out += "sealingKey = " + hex + "\n";
      placed = true;
    }
  }
  if (!placed) return Fail(trace::Errorf("Invalid INI section ({})", "WEB"));
  struct stat st {};
  // The new file replaces the old one, so its permission bits are read first; the mask drops the
  // file type bits from st_mode.
  if (::stat(path.c_str(), &st) != 0) return trace::Failure(OsError("stat", path, errno));
  if (auto err = WriteFileAtomic(path, out, st.st_mode & 07777)) return trace::Failure(err);
  ini.WEB.SealingKey = hex;
  return true;
}

}  // namespace orvo::config
