// The webmail's records, as the message store fills them and the webmail
// sends them as JSON, and the interfaces through which the webmail reads a
// user's folder tree and webmail settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "internal/common/context.h"
#include "internal/common/jsoncodec/fields.h"
#include "internal/common/trace/error.h"

namespace orvo::types::zarn {

// One node of the folder tree. Key is the stored name (IMAP modified UTF-7,
// separator included); Children is null for a leaf.
struct MailboxFolder {
  std::string Name;
  std::string Key;
  std::string Type;
  std::optional<std::vector<MailboxFolder>> Children;
  std::uint64_t Unseen = 0;
};
BOOST_DESCRIBE_STRUCT(MailboxFolder, (), (Name, Key, Type, Children, Unseen))
ORVO_FIELDS(MailboxFolder, {"Name", "name", "", common::jsoncodec::DbSkip}, {"Key", "key", "name"},
            {"Type", "type", "", common::jsoncodec::DbSkip},
            {"Children", "children", "", common::jsoncodec::DbSkip},
            {"Unseen", "unseen", "unseen_count"})

struct MailListItemAddress {
  std::string Name;
  std::string Email;
};
BOOST_DESCRIBE_STRUCT(MailListItemAddress, (), (Name, Email))
ORVO_FIELDS(MailListItemAddress, {"Name", "name", ""}, {"Email", "email", ""})

// One row of a message list; ID is the message's row id.
struct MailboxMailPreview {
  std::int64_t ID = 0;
  std::string Subject;
  MailListItemAddress From;
  std::vector<MailListItemAddress> To;
  std::chrono::system_clock::time_point Date{};
  bool Seen = false;
  bool Flagged = false;
};
BOOST_DESCRIBE_STRUCT(MailboxMailPreview, (), (ID, Subject, From, To, Date, Seen, Flagged))
ORVO_FIELDS(MailboxMailPreview, {"ID", "id", ""}, {"Subject", "subject", ""}, {"From", "from", ""},
            {"To", "to", ""}, {"Date", "date", ""}, {"Seen", "seen", ""},
            {"Flagged", "flagged", ""})

struct MailRecipient {
  std::string Name;
  std::string Email;
};
BOOST_DESCRIBE_STRUCT(MailRecipient, (), (Name, Email))
ORVO_FIELDS(MailRecipient, {"Name", "name", ""}, {"Email", "email", ""})

struct MailBodyPart {
  std::string Content;
};
BOOST_DESCRIBE_STRUCT(MailBodyPart, (), (Content))
ORVO_FIELDS(MailBodyPart, {"Content", "content", ""})

struct MailBody {
  MailBodyPart Plain;
  std::optional<MailBodyPart> HTML;  // none: the message has no HTML part
};
BOOST_DESCRIBE_STRUCT(MailBody, (), (Plain, HTML))
ORVO_FIELDS(MailBody, {"Plain", "plain", ""}, {"HTML", "html", "", common::jsoncodec::OmitEmpty})

// PartNum is the part's section numbers joined with ",".
struct MailAttachment {
  std::string PartNum;
  std::string Filename;
  std::string MimeType;
  std::int64_t Size = 0;
  std::string DispositionType;
  std::string ContentID;
};
BOOST_DESCRIBE_STRUCT(MailAttachment, (),
                      (PartNum, Filename, MimeType, Size, DispositionType, ContentID))
ORVO_FIELDS(MailAttachment, {"PartNum", "partNum", ""}, {"Filename", "filename", ""},
            {"MimeType", "mimeType", ""}, {"Size", "size", ""},
            {"DispositionType", "dispositionType", ""}, {"ContentID", "contentID", ""})

// One message for display.
struct MailboxMailContent {
  std::int64_t ID = 0;
  std::vector<MailRecipient> To;
  MailRecipient From;
  std::vector<MailRecipient> Cc;
  std::string Subject;
  std::string Date;
  MailBody Body;
  std::vector<MailAttachment> Attachments;
  std::vector<MailAttachment> InlineAttachments;
  bool Seen = false;
  bool Flagged = false;
};
BOOST_DESCRIBE_STRUCT(MailboxMailContent, (),
                      (ID, To, From, Cc, Subject, Date, Body, Attachments, InlineAttachments, Seen,
                       Flagged))
ORVO_FIELDS(MailboxMailContent, {"ID", "id", ""}, {"To", "to", ""}, {"From", "from", ""},
            {"Cc", "cc", ""}, {"Subject", "subject", ""}, {"Date", "date", ""},
            {"Body", "body", ""}, {"Attachments", "attachments", ""},
            {"InlineAttachments", "inlineAttachments", ""}, {"Seen", "seen", ""},
            {"Flagged", "flagged", ""})

// The order of a message list: Field one of "id", "date", "from", "to",
// "subject"; Order "asc" or "desc".
struct MailboxSort {
  std::string Field;
  std::string Order;
};
BOOST_DESCRIBE_STRUCT(MailboxSort, (), (Field, Order))
ORVO_FIELDS(MailboxSort, {"Field", "field", ""}, {"Order", "order", ""})

// One page of a message list.
struct MailboxPagination {
  std::uint64_t Offset = 0;
  std::uint64_t Count = 0;
};
BOOST_DESCRIBE_STRUCT(MailboxPagination, (), (Offset, Count))
ORVO_FIELDS(MailboxPagination, {"Offset", "offset", ""}, {"Count", "count", ""})

// A user's mailbox as the webmail sees it.
class Mailbox {
 public:
  virtual ~Mailbox() = default;
  // The top-level folders with their subtrees.
  virtual orvo::Result<std::vector<MailboxFolder>> GetFolders(const common::Context& ctx) = 0;
};

// A user's webmail settings: named JSON values.
using UserSettings = std::map<std::string, boost::json::value>;

// The webmail's way into the storage of a domain.
class MailClient {
 public:
  virtual ~MailClient() = default;
  virtual orvo::Result<std::shared_ptr<Mailbox>> GetMailbox(const common::Context& ctx,
                                                            const std::string& domain,
                                                            const std::string& user) = 0;
  // The user's stored webmail settings object.
  virtual orvo::Result<UserSettings> GetUserSettings(const common::Context& ctx,
                                                     const std::string& domain,
                                                     const std::string& user) = 0;
  virtual orvo::Error SetUserSettings(const common::Context& ctx, const std::string& domain,
                                      const std::string& user, const UserSettings& settings) = 0;
};

}  // namespace orvo::types::zarn
