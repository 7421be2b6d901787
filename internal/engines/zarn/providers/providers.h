// The back end of both webmail engines: every mailbox, login and settings
// request of the webmail and desktop clients is served through one Provider,
// which the engines put into each request as the request value "provider".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/context.h"
#include "internal/common/jsoncodec/fields.h"
#include "internal/common/rawmessage/address.h"
#include "internal/common/trace/error.h"
#include "internal/engines/router/typed/typed.h"
#include "internal/types/directory.h"
#include "internal/types/zarn/zarn.h"

namespace orvo::engines::zarn::providers {

using Time = std::chrono::system_clock::time_point;
using common::Context;

// The request value that carries the provider.
inline constexpr const char* kProviderKey = "provider";

// A provider's kind: "direct" serves the server's own storage; "desktop" is
// a kind the init operations know of for desktop installations.
using Type = std::string;
inline const Type kTypeDirect = "direct";
inline const Type kTypeDesktop = "desktop";

struct DesktopSettings {
  // Described to Boost only: unlike the request and answer structs below, this one has no
  // ORVO_FIELDS table giving JSON names.
  std::string ConnectionString;
};
BOOST_DESCRIBE_STRUCT(DesktopSettings, (), (ConnectionString))

struct DesktopAuthData {
  std::string Username;
  std::string RefreshToken;
  // An unset expiry reads as the clock's epoch, which lies in the past, and not as "no expiry".
  Time SessionExpiresIn{};
  // The one member with the Skip flag and without a JSON key in the table below. Keep both when
  // editing that table, so that the access token gains no name on the wire.
  std::string AccessToken;
};
// Boost.Describe knows just the members listed in this macro. A new member has to be added to the
// struct, to this list and to the field table below.
BOOST_DESCRIBE_STRUCT(DesktopAuthData, (), (Username, RefreshToken, SessionExpiresIn, AccessToken))
ORVO_FIELDS(DesktopAuthData, {"Username", "username", ""}, {"RefreshToken", "refreshToken", ""},
            {"SessionExpiresIn", "sessionExpiresIn", ""},
            {"AccessToken", "", "", common::jsoncodec::Skip})

struct ServerSettings {
  std::string WebInboxCn;
  int64_t MsgSizeLimit = 0;
  std::string Version;
};
BOOST_DESCRIBE_STRUCT(ServerSettings, (), (WebInboxCn, MsgSizeLimit, Version))
ORVO_FIELDS(ServerSettings, {"WebInboxCn", "webInboxCn", ""}, {"MsgSizeLimit", "msgSizeLimit", ""},
            {"Version", "version", ""})

struct MailsFilter {
  std::string FilterStatus;
  std::string Search;
};
BOOST_DESCRIBE_STRUCT(MailsFilter, (), (FilterStatus, Search))
ORVO_FIELDS(MailsFilter, {"FilterStatus", "filterStatus", ""}, {"Search", "search", ""})

struct MailsReq {
  // Named "key" in JSON, not "folder" as in FlagReq; the other three members keep their names
  // apart from case.
  std::string Folder;
  MailsFilter Filter;
  types::zarn::MailboxSort Sort;
  types::zarn::MailboxPagination Pagination;
};
BOOST_DESCRIBE_STRUCT(MailsReq, (), (Folder, Filter, Sort, Pagination))
ORVO_FIELDS(MailsReq, {"Folder", "key", ""}, {"Filter", "filter", ""}, {"Sort", "sort", ""},
            {"Pagination", "pagination", ""})

struct MailsMeta {
  uint64_t Unseen = 0;
};
BOOST_DESCRIBE_STRUCT(MailsMeta, (), (Unseen))
ORVO_FIELDS(MailsMeta, {"Unseen", "unseen", ""})

struct MailsPagination {
  // All three are unsigned, so a difference that would be negative wraps to a huge number: with
  // Total 20 and Offset 50, Total - Offset is not -30 but 2^64 - 30. Compare before subtracting.
  uint64_t Offset = 0;
  uint64_t Total = 0;
  uint64_t Count = 0;
};
BOOST_DESCRIBE_STRUCT(MailsPagination, (), (Offset, Total, Count))
ORVO_FIELDS(MailsPagination, {"Offset", "offset", ""}, {"Total", "total", ""},
            {"Count", "count", ""})

struct MailsResponse {
  // Carries the same kinds of values as FolderMails, nested for JSON: unseen sits under "meta" and
  // total under "pagination", next to an offset and a count that FolderMails does not have.
  std::vector<types::zarn::MailboxMailPreview> Items;
  MailsMeta Meta;
  MailsPagination Pagination;
};
BOOST_DESCRIBE_STRUCT(MailsResponse, (), (Items, Meta, Pagination))
ORVO_FIELDS(MailsResponse, {"Items", "items", ""}, {"Meta", "meta", ""},
            {"Pagination", "pagination", ""})

struct FlagReq {
  // SetFlag and SetSeen both take this request. Nothing in it says which mark is meant; that
  // follows from the method called. The ids are read together with Folder, and an unset Value is
  // false.
  std::vector<int64_t> IDs;
  std::string Folder;
  bool Value = false;
  std::string BatchType;
};
BOOST_DESCRIBE_STRUCT(FlagReq, (), (IDs, Folder, Value, BatchType))
ORVO_FIELDS(FlagReq, {"IDs", "ids", ""}, {"Folder", "folder", ""}, {"Value", "value", ""},
            {"BatchType", "batchType", ""})

struct DeleteReq {
  // Inlined by the table below, so its keys stand beside "trueDelete" and not in a nested object,
  // as in {"ids": [7], "folder": "x", "trueDelete": true}. A new DeleteReq key must therefore not
  // reuse a FlagReq key.
  FlagReq Flag;
  // The messages go for good instead of into the trash.
  bool TrueDelete = false;
};
BOOST_DESCRIBE_STRUCT(DeleteReq, (), (Flag, TrueDelete))
ORVO_FIELDS(DeleteReq, {"Flag", "", "", common::jsoncodec::Inline},
            {"TrueDelete", "trueDelete", ""})

struct CopyMoveReq {
  // Shared by CopyMails and MoveMails. The skipCopy switch of MoveMails is a separate argument and
  // no member here, so the calling code chooses it and not the JSON body.
  std::vector<int64_t> IDs;
  std::string FromFolder;
  std::string ToFolder;
  std::string BatchType;
};
BOOST_DESCRIBE_STRUCT(CopyMoveReq, (), (IDs, FromFolder, ToFolder, BatchType))
ORVO_FIELDS(CopyMoveReq, {"IDs", "ids", ""}, {"FromFolder", "fromFolder", ""},
            {"ToFolder", "toFolder", ""}, {"BatchType", "batchType", ""})

// A message written in the webmail, as the "email" form field carries it.
struct MailboxNewMail {
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::string Subject;
  // Both bodies travel side by side. Validate looks at neither of them, nor at Cc or BodyType, so
  // code that needs a text has to test for it.
  std::string Plain;
  std::string HTML;
  std::string BodyType;

  // "from is required", "to is required", "subject is required", tested in
  // that order.
  orvo::Error Validate() const;
};
BOOST_DESCRIBE_STRUCT(MailboxNewMail, (), (From, To, Cc, Subject, Plain, HTML, BodyType))
ORVO_FIELDS(MailboxNewMail, {"From", "from", ""}, {"To", "to", ""}, {"Cc", "cc", ""},
            {"Subject", "subject", ""}, {"Plain", "plain", ""}, {"HTML", "html", ""},
            {"BodyType", "bodyType", ""})

extern const orvo::Error ErrFromRequired;     // "from is required"
// Without extern, a const at namespace scope would be private to each source file. The definitions
// get their external linkage from these declarations, so providers.cpp has to go on including this
// header.
extern const orvo::Error ErrToRequired;       // "to is required"
extern const orvo::Error ErrSubjectRequired;  // "subject is required"

// An uploaded file of a send or draft form.
using UploadedFile = router::typed::FormFile;

struct RefreshResult {
  // Session decides the outcome: the server's Refresh handler treats a missing one as a failed
  // authorization whether or not Err is set. Unlike an orvo::Result, this struct can express a
  // refusal that is no error, with neither Session nor Err.
  std::optional<types::AuthSession> Session;
  orvo::Error Err;
  std::string FailReason;
};

struct Attachment {
  // A std::string can hold zero bytes, so binary content fits here. Take its length from size(),
  // since anything that reads it as a C string stops at the first zero.
  std::string Body;
  std::string ContentType;
  std::string ContentDisposition;
};

struct FolderMails {
  // The request asks for a page, so this list can be shorter than the folder. Take the folder's
  // size from Total and not from Mails.size().
  std::vector<types::zarn::MailboxMailPreview> Mails;
  uint64_t Unseen = 0;
  uint64_t Total = 0;
};

// The operations a webmail back end offers. domain is the logged-in user's
// mail domain and user the user's full lower-case address.
class Provider {
 public:
  // Needed where a provider is deleted through a plain Provider pointer. One instance serves all
  // requests of a router, which is why the domain and user come as arguments and are not kept as
  // the object's state.
  virtual ~Provider() = default;
  // The connection string is passed in and not taken from the stored settings, so a caller can try
  // one before handing it to SetDesktopSettings.
  virtual orvo::Error CheckRemoteConnection(const Context& ctx, const std::string& connString) = 0;
  // For this and the other methods returning orvo::Error, an empty Error is success and a set one
  // tests as true, as the server's Logout handler relies on.
  virtual orvo::Error CopyMails(const Context& ctx, const std::string& domain,
                                const std::string& user, const CopyMoveReq& req) = 0;
  virtual orvo::Error CreateFolder(const Context& ctx, const std::string& domain,
                                   const std::string& user, const std::string& name,
                                   const std::string& rootFolderKey) = 0;
  virtual orvo::Error DeleteFolder(const Context& ctx, const std::string& domain,
                                   const std::string& user, const std::string& folderKey) = 0;
  virtual orvo::Result<std::vector<common::rawmessage::Address>> GetContactsAutocomplete(
      const Context& ctx, const std::string& domain, const std::string& user,
      const std::string& q) = 0;
  // There are three outcomes: an error, success without settings, and settings. Test the Result
  // first and then the optional inside it. GetSecretAuthData has the same shape.
  virtual orvo::Result<std::optional<DesktopSettings>> GetDesktopSettings() = 0;
  virtual orvo::Result<FolderMails> GetFolderMails(const Context& ctx, const std::string& domain,
                                                   const std::string& user,
                                                   const MailsReq& req) = 0;
  virtual orvo::Result<std::vector<types::zarn::MailboxFolder>> GetFolders(
      const Context& ctx, const std::string& domain, const std::string& user) = 0;
  // The message is named by its id together with the folder key, so callers have to keep the two
  // together.
  virtual orvo::Result<types::zarn::MailboxMailContent> GetMail(const Context& ctx,
                                                                const std::string& domain,
                                                                const std::string& user, int64_t id,
                                                                const std::string& folderKey) = 0;
  virtual orvo::Result<Attachment> GetMailAttachment(const Context& ctx, const std::string& domain,
                                                     const std::string& user, int64_t messageID,
                                                     const std::vector<int>& section,
                                                     const std::string& folderKey) = 0;
  virtual orvo::Result<std::optional<DesktopAuthData>> GetSecretAuthData() = 0;
  virtual orvo::Result<ServerSettings> GetServerSettings(const Context& ctx,
                                                         const std::string& domain) = 0;
  virtual orvo::Result<types::zarn::UserSettings> GetUserSettings(const Context& ctx,
                                                                  const std::string& domain,
                                                                  const std::string& user) = 0;
  // Runs before there is a session, so it gets the username as typed and no domain or user. The
  // AuthSession it returns is what the server turns into the answer with the tokens.
  virtual orvo::Result<types::AuthSession> Login(const Context& ctx, const std::string& username,
                                                 const std::string& password, const std::string& ip,
                                                 const std::string& fingerprint) = 0;
  // The refresh token alone names the session to end. The server's logout route passes no domain
  // or user.
  virtual orvo::Error Logout(const Context& ctx, const std::string& refreshToken) = 0;
  virtual orvo::Error MoveMails(const Context& ctx, const std::string& domain,
                                const std::string& user, const CopyMoveReq& req, bool skipCopy) = 0;
  virtual RefreshResult Refresh(const Context& ctx, const std::string& refreshToken,
                                const std::string& ip, const std::string& fingerprint) = 0;
  // Takes the same arguments as SendMail, so one filled form can go to either.
  virtual orvo::Error SaveDraft(const Context& ctx, const std::string& domain,
                                const std::string& user, const MailboxNewMail& payload,
                                const std::vector<UploadedFile>& files) = 0;
  virtual orvo::Error SendMail(const Context& ctx, const std::string& domain,
                               const std::string& user, const MailboxNewMail& payload,
                               const std::vector<UploadedFile>& files) = 0;
  virtual orvo::Error SetDelete(const Context& ctx, const std::string& domain,
                                const std::string& user, const DeleteReq& req) = 0;
  virtual orvo::Error SetDesktopSettings(const DesktopSettings& settings) = 0;
  virtual orvo::Error SetFlag(const Context& ctx, const std::string& domain,
                              const std::string& user, const FlagReq& req) = 0;
  virtual orvo::Error SetSeen(const Context& ctx, const std::string& domain,
                              const std::string& user, const FlagReq& req) = 0;
  virtual orvo::Error SetUserSettings(const Context& ctx, const std::string& domain,
                                      const std::string& user,
                                      const types::zarn::UserSettings& settings) = 0;
  // Plain text: the server copies it as it is into the "info" field of its answer.
  virtual orvo::Result<std::string> TestMailboxInfo(const Context& ctx, const std::string& domain,
                                                    const std::string& user) = 0;
  // Type is an alias of std::string, so the compiler accepts any text here. Return one of the
  // kType constants, because a misspelt kind would simply compare unequal to both.
  virtual Type GetType() = 0;
};

using ProviderPtr = std::shared_ptr<Provider>;

}  // namespace orvo::engines::zarn::providers
