// What the message store derives from a message: the message object over a
// stored file, the ENVELOPE and BODYSTRUCTURE texts sent back by FETCH as
// stored, and the header items of every MIME part with the section path
// that names the part.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/rawmessage/entity.h"
#include "internal/types/imap.h"
#include "internal/types/mail.h"

namespace orvo::plugins::mailstorage::pgsql2::imap_tools {

// How deeply multiparts and attached messages may enclose one another. Mail
// that anyone can send must not nest without end: deeper content is taken
// as unreadable (an attached message as an empty one, a multipart as one
// without parts), and its headers are not walked.
inline constexpr int kMaxNesting = common::rawmessage::kMaxMultipartDepth;

// Section numbers are stored as smallint: parts of one level after this
// one are left out of the walk rather than stored under a wrong number.
inline constexpr int kMaxPartsPerLevel = 32767;

// The message object over a stored file, read from its start: the header is
// parsed, the body left for one pass.
orvo::Result<std::shared_ptr<types::ImapMessage>> GetRawImapMessage(
    const common::Context& ctx, std::shared_ptr<types::MessageReaderWriter> rw);

// The body structure as FETCH sends it, with extension data (BODYSTRUCTURE)
// or without (BODY). Reads the whole body of msg.
std::string ToolBodyStruct(const common::Context& ctx, types::ImapMessage& msg, bool extended);
// Both forms from one reading of the body: the same texts as two calls.
struct BodyStructs {
  std::string Body, BodyStructure;
};
BodyStructs ToolBodyStructs(const common::Context& ctx, types::ImapMessage& msg);
// The ENVELOPE of a header; a subject over 100 bytes is sent as a literal.
std::string EnvelopeFields(const common::Context& ctx, types::ImapMessageHeader& h);

// The parts of the extension data, from one header.
std::string toolBparams(types::ImapMessageHeader& h);
std::string toolBdisp(types::ImapMessageHeader& h);
std::string toolBlang(types::ImapMessageHeader& h);
std::string toolBloc(types::ImapMessageHeader& h);
// NIL for an empty value, else the value as a quoted string.
std::string quoteOrNil(std::string_view v);

// Which part a header belongs to: empty for the message itself, (i) for the
// i-th part of a multipart message, (i, j) for the j-th part of that part.
using SectionPath = std::vector<int>;

struct HeaderItem {
  std::string Name;      // as written, without the colon
  std::string RawValue;  // as written, folding kept, valid UTF-8
  std::string Decoded;   // the text the full-text index gets for the field

  bool operator==(const HeaderItem&) const = default;
};

struct PartsHeaders {
  std::vector<SectionPath> Paths;              // each entity before its parts
  std::vector<std::vector<HeaderItem>> Items;  // one list per path
};

// Walks the parts depth first; reads the body of msg.
PartsHeaders GetPartsHeaders(const common::Context& ctx, types::ImapMessage& msg);
// The items of the fields under the cursor, in header order.
std::vector<HeaderItem> GetPartHeaderItems(const common::Context& ctx,
                                           types::ImapMessageHeaderFields& fields);

// The encoded words of a header text decoded to UTF-8 in any known charset,
// also when a client folded inside a word; a word that cannot be decoded
// stays as written, and line breaks become blanks.
std::string DecodeWordsTolerant(std::string_view text);

}  // namespace orvo::plugins::mailstorage::pgsql2::imap_tools
