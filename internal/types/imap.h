// The interfaces through which the mailbox layer, the IMAP server, delivery,
// the rules and the webmail reach a mail folder and a stored message without
// depending on the message store behind them, the FETCH, SEARCH and STORE
// iterators, and the holders by which the settings tree handles the typed
// settings of mail storages and user-directory providers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/types/mail.h"

namespace orvo::types::zarn {
// The webmail's records, declared with the webmail.
struct MailboxMailContent;
struct MailboxMailPreview;
struct MailboxSort;
struct MailboxPagination;
}  // namespace orvo::types::zarn

namespace orvo::types {

struct ImapMsgInfo {
  std::uint64_t Uid = 0;
  std::uint64_t Num = 0;
  std::string Mid;
  std::int64_t Date = 0;
  std::int64_t Size = 0;
  std::map<std::string, std::string> Params;
};

struct ImapMboxInfo {
  std::uint64_t Recent = 0;
  std::uint64_t Unseen = 0;
  std::uint64_t Exists = 0;
  std::uint64_t Uidnext = 0;
  std::uint64_t Uidvalidity = 0;
  std::uint64_t Deleted = 0;
  std::uint64_t Size = 0;
};

// Flags: the names the answer's FLAGS item shows, for an IMAP session's
// own numbering only; its client must have had each in a flag list before.
struct FetchIterValue {
  std::uint64_t Num = 0;
  std::string Res;
  std::vector<std::string> Flags;
};

struct StoreIterValue {
  std::uint64_t Num = 0;
  std::string Res;
  std::vector<std::string> Flags;
};

// What a session is told of its selected folder at a point where it may
// be told (ImapFolder::SyncView), in the order the lines go out: the flag
// list when a keyword has appeared, the EXPUNGE line numbers (each as it
// stands after the lines before it), the EXISTS count (Grew: messages
// came), and the new flags of messages that others changed, by sequence
// number.
struct ImapViewUpdate {
  std::optional<std::vector<std::string>> Flags;
  std::vector<std::uint64_t> Expunged;
  std::uint64_t Exists = 0;
  bool Grew = false;
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> Fetches;
};

// Push iterators: the iterator calls yield once per result, in order, with a
// result or an error, and stops as soon as yield returns false.
using ImapFetchIter =
    std::function<void(const std::function<bool(std::shared_ptr<FetchIterValue>, orvo::Error)>&)>;
using ImapSearchIter =
    std::function<void(const std::function<bool(std::vector<std::uint64_t>, orvo::Error)>&)>;
using ImapStoreFlagsIter =
    std::function<void(const std::function<bool(std::shared_ptr<StoreIterValue>, orvo::Error)>&)>;

class ImapSubscription {
 public:
  virtual ~ImapSubscription() = default;
  virtual orvo::Error Close(const common::Context& ctx) = 0;
  virtual orvo::Error Subscribe(const common::Context& ctx, const std::string& folder) = 0;
  virtual orvo::Result<std::vector<std::string>> Subscribed(const common::Context& ctx) = 0;
  virtual orvo::Error Unsubscribe(const common::Context& ctx, const std::string& folder) = 0;
};

// A mail folder of one mailbox. Operations that can fail take the context.
class ImapFolder {
 public:
  virtual ~ImapFolder() = default;

  virtual orvo::Error AddFolder(const common::Context& ctx, const std::string& name) = 0;
  virtual orvo::Result<std::string> AddMsg(const common::Context& ctx,
                                           std::shared_ptr<MessageReaderWriter> rw,
                                           std::chrono::system_clock::time_point date) = 0;
  virtual orvo::Result<int> CheckAllAndMoveMsgsToRecovery(const common::Context& ctx) = 0;
  virtual orvo::Result<int> CheckBatchAndMoveMsgsToRecovery(
      const common::Context& ctx, const std::vector<std::uint64_t>& candidatesIds) = 0;
  virtual orvo::Result<std::uint64_t> CheckRecent(const common::Context& ctx, bool keepRecent) = 0;
  virtual orvo::Error Close(const common::Context& ctx) = 0;
  virtual orvo::Error CopyTo(const common::Context& ctx, const std::string& msgSet, int uQuota,
                             int usage, int trashQuota, std::shared_ptr<ImapFolder> dstMbox,
                             bool uid) = 0;
  virtual orvo::Result<std::vector<std::string>> ExistingFlags(const common::Context& ctx) = 0;
  virtual orvo::Result<std::vector<std::uint64_t>> ExpungeReturnNums(
      const common::Context& ctx) = 0;
  virtual orvo::Result<std::uint64_t> GetCurrentMsgCount(const common::Context& ctx) = 0;
  virtual orvo::Result<int> GetDeletedFolderMessagesCount(const common::Context& ctx,
                                                          const std::string& folderName) = 0;
  virtual orvo::Result<ImapFetchIter> GetFetchIter(const common::Context& ctx,
                                                   const std::string& msgSet,
                                                   const std::string& query, bool uid) = 0;
  virtual orvo::Result<std::uint64_t> GetFirstUnseenNum(const common::Context& ctx) = 0;
  virtual orvo::Result<std::shared_ptr<ImapFolder>> GetFolder(const common::Context& ctx,
                                                              const std::string& name) = 0;
  virtual orvo::Result<std::map<std::string, std::string>> GetIMAPDefaultFolders(
      const common::Context& ctx) = 0;
  virtual std::string GetName() = 0;
  virtual orvo::Result<std::vector<std::shared_ptr<RuleStruct>>> GetParsedRules(
      const common::Context& ctx) = 0;
  virtual orvo::Result<std::shared_ptr<MessageReaderWriter>> GetReaderWriterForNewMessage(
      const common::Context& ctx) = 0;
  virtual orvo::Result<ImapSearchIter> GetSearchIter(const common::Context& ctx,
                                                     const std::string& query, bool uid) = 0;
  virtual orvo::Result<ImapStoreFlagsIter> GetStoreIter(const common::Context& ctx,
                                                        const std::string& msgSet,
                                                        const std::string& op,
                                                        const std::string& flagsS, bool uid,
                                                        bool silent) = 0;
  virtual orvo::Result<std::shared_ptr<ImapSubscription>> GetSubscription(
      const common::Context& ctx) = 0;
  virtual orvo::Result<std::vector<std::string>> GetSystemFolders(const common::Context& ctx) = 0;
  virtual orvo::Result<std::uint64_t> GetUidNext(const common::Context& ctx) = 0;
  virtual orvo::Result<std::uint64_t> GetUidValidity(const common::Context& ctx) = 0;
  virtual orvo::Result<std::uint64_t> GetUnseenCount(const common::Context& ctx) = 0;
  virtual orvo::Result<std::map<std::string, std::uint64_t>> GetUnseenCounts(
      const common::Context& ctx, const std::vector<std::string>& folders) = 0;
  virtual orvo::Result<int> GetUsage(const common::Context& ctx) = 0;
  virtual bool IsReadOnly() = 0;
  virtual bool IsRecovery() = 0;
  virtual orvo::Result<std::vector<std::string>> ListFolders(const common::Context& ctx) = 0;
  virtual orvo::Result<std::vector<std::string>> ListVisibleFolders(const common::Context& ctx) = 0;
  virtual orvo::Error RemoveDeletedFolder(const common::Context& ctx,
                                          const std::string& folderName) = 0;
  virtual orvo::Error RemoveDeletedMessages(const common::Context& ctx,
                                            const std::vector<std::uint64_t>& ids) = 0;
  virtual orvo::Error RemoveFolder(const common::Context& ctx, const std::string& name,
                                   bool bgDelete) = 0;
  virtual orvo::Error RenameFolder(const common::Context& ctx, const std::string& oldName,
                                   const std::string& newName) = 0;
  virtual orvo::Error SaveRules(const common::Context& ctx,
                                const std::vector<std::shared_ptr<RuleStruct>>& rules) = 0;
  virtual orvo::Error SetReadOnly(const common::Context& ctx, bool state) = 0;
  virtual bool Shared() = 0;
  virtual orvo::Result<std::vector<std::int64_t>> ZarnFindMessagesUIds(
      const common::Context& ctx, const std::vector<std::int64_t>& ids,
      const std::string& batchType) = 0;
  virtual orvo::Result<std::shared_ptr<zarn::MailboxMailContent>> ZarnGetMail(
      const common::Context& ctx, std::int64_t id) = 0;

  struct Attachment {
    std::string data;
    std::string contentType;
    std::string contentDisposition;
  };
  virtual orvo::Result<Attachment> ZarnGetMailAttachment(const common::Context& ctx,
                                                         std::int64_t id,
                                                         const std::vector<int>& section) = 0;

  struct MailsPage {
    std::vector<std::shared_ptr<zarn::MailboxMailPreview>> mails;
    std::uint64_t count = 0;
  };
  virtual orvo::Result<MailsPage> ZarnGetMails(const common::Context& ctx,
                                               const std::string& filterStatus,
                                               const std::string& search,
                                               const zarn::MailboxSort& sort,
                                               const zarn::MailboxPagination& pagination) = 0;

  // An IMAP session's own numbering of the folder: after OpenView the
  // sequence numbers of FETCH, STORE, COPY and SEARCH, in requests and in
  // replies, are those of the messages the session has been told of, and
  // change only through SyncView. OpenView gives the EXISTS count and the
  // flag list of the SELECT reply. A folder without the numbering answers
  // with the folder's own count and no flags.
  virtual orvo::Result<std::uint64_t> OpenView(const common::Context& ctx) {
    return GetCurrentMsgCount(ctx);
  }
  // What happened to the folder since the session was last told; with
  // expunges false (while FETCH, STORE and SEARCH answer) no message leaves
  // the numbering, and flag changes wait for the next call with them.
  virtual orvo::Result<ImapViewUpdate> SyncView(const common::Context& ctx, bool /*expunges*/) {
    auto n = GetCurrentMsgCount(ctx);
    if (!n) return orvo::Fail(n.error());
    ImapViewUpdate u;
    u.Exists = *n;
    return u;
  }
};

class ImapMessageHeaderFields {
 public:
  virtual ~ImapMessageHeaderFields() = default;
  virtual std::string Key() = 0;
  virtual bool Next() = 0;
  virtual orvo::Result<std::string> Raw() = 0;
  virtual orvo::Result<std::string> Text() = 0;
  virtual std::string Value() = 0;
};

class ImapMessageHeader {
 public:
  virtual ~ImapMessageHeader() = default;
  struct MediaType {
    std::string type;
    std::map<std::string, std::string> params;
  };
  // The media type and its parameters; on a parse error the error comes with
  // what could be read.
  virtual std::pair<MediaType, orvo::Error> ContentType() = 0;
  virtual std::shared_ptr<ImapMessageHeaderFields> FieldsByKey(const std::string& key) = 0;
  virtual std::string Get(const std::string& key) = 0;
  virtual std::shared_ptr<ImapMessageHeaderFields> GetFields() = 0;
  virtual orvo::Result<std::string> Text(const std::string& key) = 0;
};

class ImapMessageMultipartReader;

// A stored or queued message with access to its MIME parts.
class ImapMessage {
 public:
  virtual ~ImapMessage() = default;
  virtual orvo::Error Close() = 0;
  virtual std::string GetAsBytes() = 0;
  virtual orvo::Result<std::string> GetBody() = 0;
  virtual orvo::Result<std::string> GetDecoded() = 0;
  virtual orvo::Result<std::string> GetDecodedText() = 0;
  virtual std::shared_ptr<ImapMessageHeader> GetHeader() = 0;
  virtual std::shared_ptr<ImapMsgInfo> GetInfo() = 0;
  virtual std::shared_ptr<ImapMessage> GetPartBySectionNum(const std::vector<int>& section) = 0;
  virtual bool IsMultipart() = 0;
  // Null for a single-part message.
  virtual std::shared_ptr<ImapMessageMultipartReader> MultipartReader() = 0;
  virtual orvo::Result<std::int64_t> SeekBody(std::int64_t offset, int origin) = 0;
  virtual void SetInfo(std::shared_ptr<ImapMsgInfo> info) = 0;
};

class ImapMessageMultipartReader {
 public:
  virtual ~ImapMessageMultipartReader() = default;
  // An error, the end of the parts included, ends the walk.
  virtual orvo::Result<std::shared_ptr<ImapMessage>> NextPart() = 0;
};

class MailStorageMetaHolder {
 public:
  virtual ~MailStorageMetaHolder() = default;
  virtual std::string GetDomain() const = 0;
  virtual std::string GetPluginDesc() const = 0;
  virtual std::string GetPluginName() const = 0;
  virtual void SetDomain(const std::string& v) = 0;
  virtual void SetPluginDesc(const std::string& v) = 0;
  virtual void SetPluginName(const std::string& v) = 0;
};

class UserDBProviderMetaHolder {
 public:
  virtual ~UserDBProviderMetaHolder() = default;
  virtual std::string GetDomain() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::string GetPluginDesc() const = 0;
  virtual std::string GetPluginName() const = 0;
  virtual std::string GetSourceID() const = 0;
  virtual bool GetUseInGal() const = 0;
  virtual void SetDomain(const std::string& v) = 0;
  virtual void SetName(const std::string& v) = 0;
  virtual void SetPluginDesc(const std::string& v) = 0;
  virtual void SetPluginName(const std::string& v) = 0;
  virtual void SetSourceID(const std::string& v) = 0;
  virtual void SetUseInGal(bool v) = 0;
};

class DomainHolder {
 public:
  virtual ~DomainHolder() = default;
  virtual std::string GetDomain() const = 0;
};

class SourceIDHolder {
 public:
  virtual ~SourceIDHolder() = default;
  virtual std::string GetSourceID() const = 0;
};

}  // namespace orvo::types
