// General helpers shared by many packages: the root context of a pass,
// waiting and lock probing, exported message file names, line-ending repair,
// IMAP folder-name conversion and PostgreSQL password escaping.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/context.h"

namespace orvo::common::helpers {

inline constexpr std::string_view kIsRootContextKey = "orvo_is_root_context";
inline constexpr std::string_view kRootContextKey = "orvo_root_context";

// Marks root as the root context of a pass and returns ctx carrying it;
// every context derived from the result finds the root with GetRootCtx.
Context SetRootCtx(const Context& ctx, const Context& root);
// The root context itself when ctx is one, else the root it carries. A
// context without a root is a programming error and raises a fault.
Context GetRootCtx(const Context& ctx);
// The root GetRootCtx finds, or none when ctx neither is nor carries one,
// for callers that have a root of their own to fall back on.
std::optional<Context> FindRootCtx(const Context& ctx);

// Returns when d has passed or ctx has ended, whichever is first.
void SleepCtx(const Context& ctx, Clock::duration d);

// True when the lock is held by someone (or the probe lost a race); a free
// lock is taken and released at once. Callers skip work another task of this
// process is already doing, then take the lock themselves.
template <class Lockable>
bool IsLocked(Lockable& mu) {
  if (!mu.try_lock()) return true;
  mu.unlock();
  return false;
}

// True when the path exists and is not a directory; any error gives false.
bool FileExists(const std::string& path);

// The 16 bytes of a new random (version 4) UUID as 32 lower-case
// hexadecimal digits, without dashes.
std::string NewHexUUID();

// "%d.%d-%s": Unix seconds, nanoseconds within the second, and the 32 hex
// digits of a new random UUID. Names exported message files.
std::string MessageIDfromTime(std::chrono::system_clock::time_point t);

// Every line feed not preceded by a carriage return becomes CR LF; bytes
// that are not valid UTF-8 become U+FFFD.
std::string StringCrlf(std::string_view s);
// The same on bytes, without any UTF-8 handling.
std::string BytesCrlf(std::string_view b);

// The IMAP modified UTF-7 form of a UTF-8 folder name and back; the empty
// text when the conversion fails, which callers must not take for a name.
std::string ToImap4Utf7(std::string_view s);
std::string FromImap4Utf7(std::string_view s);

// The password escaped for the password part of a PostgreSQL connection
// address: every byte but ASCII letters, digits and "-_.~" as %XX.
std::string PgPasswordEncode(std::string_view password);

}  // namespace orvo::common::helpers
