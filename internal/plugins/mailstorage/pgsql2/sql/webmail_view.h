// The webmail's view of one message: decoded headers, seen and flagged,
// the plain and HTML bodies and the attachment lists, and the download of
// one attachment by its section numbers. Parts are found from the stored
// BODYSTRUCTURE; the raw message is parsed only for the bodies and for the
// attachment asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/types/imap.h"
#include "internal/types/zarn/zarn.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// The message of the folder (row id, not marked deleted) for display.
// Unknown: "headers not found for prefix: %s, id: %d".
orvo::Result<std::shared_ptr<types::zarn::MailboxMailContent>> ZarnGetMail(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const std::string& folder, std::int64_t id);
// The decoded bytes of the part, its media type and its raw
// Content-Disposition.
orvo::Result<types::ImapFolder::Attachment> ZarnGetMailAttachment(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const std::string& folder, std::int64_t id, const std::vector<int>& section);

// A node of a stored body-structure text: NIL, a text, or a list.
struct BsNode {
  using List = std::vector<BsNode>;
  std::variant<std::monostate, std::string, List> v;
  bool nil() const { return std::holds_alternative<std::monostate>(v); }
  const std::string* text() const { return std::get_if<std::string>(&v); }
  const List* list() const { return std::get_if<List>(&v); }
};
// The text without its outer parentheses, as a list of nodes.
BsNode::List getBodystructure(const std::string& text);
// The tokens of a text: quoted strings, {n} CRLF literals, parenthesised
// lists and atoms, each whole.
std::vector<std::string> splitBodystructureTokens(const std::string& text);

// What the webmail uses of one part of a body structure.
struct BodyStructure {
  std::string type, subtype;  // lower case for a part that is not a multipart
  std::vector<std::pair<std::string, std::string>> params;
  std::string id;
  std::int64_t size = 0;
  std::string disposition;  // lower case; empty when none
  std::vector<std::pair<std::string, std::string>> dispositionParams;
  std::vector<BodyStructure> parts;  // of a multipart
};
// Reads the fields of one part (the extended form).
orvo::Result<BodyStructure> readBodyStructure(const BsNode::List& fields);

struct Attachments {
  std::vector<types::zarn::MailAttachment> attachments, inlines;
};
Attachments formAttachments(const BodyStructure& bs, const std::vector<int>& parent);
// The section numbers of the first part (depth first, the node itself first)
// whose subtype is the given one.
std::optional<std::vector<int>> findSectionNum(const BodyStructure& bs, const std::string& subtype);
std::vector<types::zarn::MailRecipient> parseRecipients(const std::string& text);
// Encoded words decoded and the text made UTF-8; the input when that fails.
std::string fromUtf8(const std::string& text);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
