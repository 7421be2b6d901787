// The table prefix that names a mailbox's tables.
#pragma once

#include <string>
#include <string_view>

namespace orvo::plugins::mailstorage::pgsql2::tools {

// The prefix of the shared folders' pseudo-mailbox.
inline constexpr std::string_view SharedFoldersPrefix = "sh_fol";

// The SHA-1 of the text's bytes as 40 lower-case hexadecimal digits; callers
// pass the trimmed, lower-cased address so that one mailbox has one prefix.
std::string GetPrefix(std::string_view s);

// Whether s is a mailbox prefix as GetPrefix makes it, and so may stand in a
// table name.
bool IsMailboxPrefix(std::string_view s);

}  // namespace orvo::plugins::mailstorage::pgsql2::tools
