// Storing one new message with everything derived from it, its UID, its
// flags and the folder's counters, in one transaction under the folder
// row's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/plugins/mailstorage/pgsql2/datamigrate/datamigrate.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// The data version new message rows get: the highest version the stored
// messages' background data migrations know.
using datamigrate::LatestDataVersion;

// The largest full-text text of one message, in bytes.
inline constexpr std::int64_t kMaxIndexedText = 524288;

// What AddMsg stores about one message.
struct NewMsg {
  std::int64_t dateTs = 0;  // internal date, Unix seconds
  std::int64_t size = 0;    // bytes of the raw message
  std::vector<std::string> flagsL;
  std::vector<std::string> textParts;
  // One path per header block: the message's own header first (empty).
  std::vector<imap_tools::SectionPath> headerRoots;
  // The header fields of each block, in the order of headerRoots.
  std::vector<std::vector<imap_tools::HeaderItem>> headerItems;
  std::string eFields;     // ENVELOPE
  std::string bStruct;     // BODY
  std::string bStructExt;  // BODYSTRUCTURE
  std::string body;        // the raw message
  std::string subject;     // decoded, UTF-8; empty when it could not be
  // Above 0: the mailbox's quota in KiB, tested again inside the append
  // while it holds the mailbox's quota lock, so that appends running at
  // once are refused as they would be one after the other. The usage left
  // out the recovery folder, named here.
  std::int64_t quotaKiB = 0;
  std::string recoveryName;
  // Not empty: the address whose registration the append tests inside its
  // transaction, the registry lying in the mailbox's own database
  // (RegistryBesideMailbox); an address that is not registered stores
  // nothing and fails with ErrAppendNotRegistered.
  std::string registeredEmail;
};

// "user quota exceeded": the mailbox was at its quota when the message came.
extern const orvo::Error ErrAppendQuotaExceeded;
// "mailbox does not exists": the folder was renamed or removed before the
// append could lock its row.
extern const orvo::Error ErrAppendNoFolder;
// "invalid mailbox": the registry does not have the address of
// NewMsg::registeredEmail.
extern const orvo::Error ErrAppendNotRegistered;

// Stores the message in the folder; nothing is stored unless all is. A
// folder that does not exist fails with ErrAppendNoFolder. Empty flag names
// are skipped.
orvo::Error AddMsg(const Context& ctx, Pool& p, const std::string& domain,
                   const std::string& prefix, const std::string& folderName, const NewMsg& msg);

// The text cut to at most limit bytes on a character boundary: unchanged when
// it fits; otherwise characters are copied (a byte that starts no valid
// character as U+FFFD) until the copy is longer than limit - 4, so the result
// is limit - 3 to limit bytes long.
std::string truncateString(std::string_view text, std::int64_t limit);

// The text whose full-text vector the append stores: the same words as the
// text's own vector, each repeated word given once. Matching asks only which
// words a vector holds (every query is words joined by "and"), never where
// or how often, and parsing a body that repeats itself (quoted replies,
// logs, tables) was most of the server's work of an append. A word is what
// lies between blanks (space, tab, CR, LF), which the parser reads alone,
// with two exceptions that keep their place: the first and the last word,
// which it reads differently at the text's ends, and markup from the first
// "<" on (a tag may hold blanks), which goes as it is.
std::string indexedText(std::string_view text);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
