/*
 * Implements the general helpers: root contexts, file probing, random names, line endings, folder
 * names and password escaping. The root look-ups build on each other: SetRootCtx stores a marked
 * root in a context, FindRootCtx looks for it, and GetRootCtx turns a failed search into a panic.
 * The text functions build a new string and leave their input alone.
 */
#include "internal/common/helpers/helpers.h"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <fmt/format.h>

#include "internal/common/helpers/utf7/utf7.h"
#include "internal/common/noerrors/noerrors.h"
#include "internal/common/util/text.h"

namespace orvo::common::helpers {

Context SetRootCtx(const Context& ctx, const Context& root) {
  // The mark goes on the stored root and not on the returned context. If ctx were marked,
  // FindRootCtx would give back ctx itself, which may end before the root does.
  Context marked = WithValue(root, std::string(kIsRootContextKey), true);
  return WithValue(ctx, std::string(kRootContextKey), marked);
}

std::optional<Context> FindRootCtx(const Context& ctx) {
  if (ctx.ValueAs<bool>(std::string(kIsRootContextKey)).value_or(false)) return ctx;
  if (auto root = ctx.ValueAs<Context>(std::string(kRootContextKey))) return *root;
  return std::nullopt;
}

Context GetRootCtx(const Context& ctx) {
  if (auto root = FindRootCtx(ctx)) return *root;
  noerrors::Panic("context carries no root context");
}

void SleepCtx(const Context& ctx, Clock::duration d) { ctx.WaitFor(d); }

bool FileExists(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::string NewHexUUID() {
  uuid_t id;
  uuid_generate_random(id);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(32);
  // High half first: the byte 0x4f gives "4f".
  for (unsigned char b : id) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

std::string MessageIDfromTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds down, so the nanoseconds stay between 0 and 999999999 even before 1970: half a second
  // before the epoch gives -1 and 500000000.
  auto secs = floor<seconds>(ns);
  return fmt::format("{}.{}-{}", secs.count(), (ns - secs).count(), NewHexUUID());
}

std::string StringCrlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  char32_t prev = 0;
  while (!s.empty()) {
    util::Rune d = util::DecodeRune(s);
    s.remove_prefix(d.width);
    if (d.r == '\n' && prev != '\r') out += '\r';
    util::AppendRune(out, d.r);
    prev = d.r;
  }
  return out;
}

std::string BytesCrlf(std::string_view b) {
  std::string out;
  out.reserve(b.size() + b.size() / 16);
  for (size_t i = 0; i < b.size(); i++) {
    // The test for i == 0 keeps b[i - 1] inside the text. Comparing bytes suffices in UTF-8 too,
    // as longer characters contain no CR or LF byte.
    if (b[i] == '\n' && (i == 0 || b[i - 1] != '\r')) out += '\r';
    out += b[i];
  }
  return out;
}

std::string ToImap4Utf7(std::string_view s) {
  auto t = utf7::Encoding.NewEncoder();
  return utf7::TransformString(*t, s).value_or("");
}

std::string FromImap4Utf7(std::string_view s) {
  auto t = utf7::Encoding.NewDecoder();
  return utf7::TransformString(*t, s).value_or("");
}

std::string PgPasswordEncode(std::string_view password) {
  std::string out;
  // Unsigned, so that bytes above 0x7F format as two digits: the first letter of "пароль" becomes
  // %D0%BF.
  for (unsigned char c : password) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace orvo::common::helpers
