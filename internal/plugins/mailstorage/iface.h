// The mail-storage plugin interface and the functions that find the plugin
// of a mail domain.
//
// The interface is large, so it comes in facets, one per kind of work: a
// caller asks for the facet it needs (GetPlugin<Mailboxes>(domain)) and a test
// fake implements only that facet beside base::Plugin. A plugin object that
// lacks the facet is refused with "unsupported plugin interface". Plugin is
// every facet at once: what a complete storage plugin answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/rawmessage/address.h"
#include "internal/common/trace/error.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/cidr.h"
#include "internal/plugins/base/plugin.h"
#include "internal/plugins/settingsdb/task_progress.h"
#include "internal/types/directory.h"
#include "internal/types/groupware.h"
#include "internal/types/imap.h"
#include "internal/types/mail.h"

namespace orvo::types::zarn {
// The webmail's mail client, declared with the webmail.
class MailClient;
}  // namespace orvo::types::zarn

namespace orvo::plugins::mailstorage {

using common::Context;
using Time = std::chrono::system_clock::time_point;

// One page of a paged list and the number of all matching items.
template <class T>
struct Page {
  std::vector<T> Items;
  std::int64_t Total = 0;
};

// "unsupported plugin interface": the domain's plugin lacks the facet asked
// for, or is no storage plugin at all.
extern const orvo::Error ErrUnsupportedPluginInterface;
// "calendar not found" and "address book not found": the user owns no
// calendar or book of that id.
extern const orvo::Error ErrCalendarNotFound;
extern const orvo::Error ErrBookNotFound;
// "access not found": no grant of that calendar or book, grantee and kind.
extern const orvo::Error ErrAccessNotFound;

// Opening a mailbox: its INBOX folder object.
class Inboxes {
 public:
  virtual ~Inboxes() = default;
  // The INBOX folder of lp@mailDomain; the mailbox is created on first use.
  virtual orvo::Result<std::shared_ptr<types::ImapFolder>> GetInbox(const Context& ctx,
                                                                    const std::string& mailDomain,
                                                                    const std::string& lp) = 0;
};

// Preparing and marking a single mailbox.
class Mailboxes {
 public:
  virtual ~Mailboxes() = default;
  // Makes sure the table set of the mailbox exists in its storage database.
  virtual orvo::Error PrepareInbox(const Context& ctx, const std::string& mailDomain,
                                   const std::string& email) = 0;
  virtual orvo::Result<bool> IsMailboxArchived(const Context& ctx, const std::string& domain,
                                               const std::string& email) = 0;
  virtual orvo::Error SetMailboxArchived(const Context& ctx, const std::string& domain,
                                         const std::string& email, bool archive) = 0;
  // The table prefix of a text, hashed exactly as given.
  virtual std::string GetPrefix(const std::string& s) = 0;
};

struct MboxCount {
  std::uint64_t Active = 0;
  std::uint64_t Archived = 0;
};

struct MboxInfo {
  std::int64_t Messages = 0;       // outside the recovery folder
  std::int64_t Bytes = 0;          // outside the recovery folder
  std::int64_t RecoveryBytes = 0;  // of the recovery folder
};

// The registry of a domain's mailboxes.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual orvo::Result<Page<types::Mbox>> GetMailboxes(const Context& ctx,
                                                       const std::string& domain,
                                                       const std::string& accessKey,
                                                       const types::Pagination& pagi) = 0;
  virtual orvo::Result<MboxCount> GetMboxCount(const Context& ctx,
                                               const std::string& mailDomain) = 0;
  virtual orvo::Result<MboxInfo> GetMboxInfo(const Context& ctx, const std::string& domain,
                                             const std::string& email) = 0;
  // Renames an access key in the registry.
  virtual orvo::Error ChangeMultiStorageAccessKey(const Context& ctx, const std::string& domain,
                                                  const std::string& oldKey,
                                                  const std::string& newKey) = 0;
};

// What the domain's storage settings say, and its connections.
class StorageSettings {
 public:
  virtual ~StorageSettings() = default;
  // Connects with the given settings object and proves create and drop
  // rights.
  virtual orvo::Error CheckSettings(const Context& ctx,
                                    const std::shared_ptr<common::jsoncodec::Codable>& config) = 0;
  // Megabytes.
  virtual orvo::Result<std::int64_t> GetDefaultQuota(const std::string& mailDomain) = 0;
  virtual orvo::Result<std::string> GetHost(const std::string& domain) = 0;
  // Null when the domain has no smart host.
  virtual orvo::Result<std::shared_ptr<types::SmartHost>> GetSmartHost(
      const std::string& mailDomain) = 0;
  // Megabytes.
  virtual orvo::Result<std::int64_t> GetTrashAdditionalQuota(const std::string& domain) = 0;
  // Whether the domain's storage settings were never saved; false for a
  // domain without settings.
  virtual bool StorageNotReady(const Context& ctx, const std::string& domain) = 0;
  // Closes the domain's connections and forgets cached state.
  virtual void ResetStorageConns(const std::string& domain) = 0;
};

// The webmail's way into the storage.
class MailClientSource {
 public:
  virtual ~MailClientSource() = default;
  virtual std::shared_ptr<types::zarn::MailClient> GetClient() = 0;
};

// Address books.
class Books {
 public:
  virtual ~Books() = default;
  virtual orvo::Error AddUserBook(const Context& ctx, const std::string& domain,
                                  const std::string& user, const std::string& name) = 0;
  // Null when the user owns no book of that id.
  virtual orvo::Result<std::shared_ptr<types::Book>> GetUserBook(const Context& ctx,
                                                                 const std::string& domain,
                                                                 const std::string& user,
                                                                 std::int64_t id) = 0;
  virtual orvo::Result<Page<types::Book>> GetUserBooks(const Context& ctx,
                                                       const std::string& domain,
                                                       const std::string& user,
                                                       const types::Pagination& pagi) = 0;
  // Renames a book the user owns; ErrBookNotFound for any other.
  virtual orvo::Error UpdateUserBook(const Context& ctx, const std::string& domain,
                                     const std::string& user, const types::Book& book) = 0;
  // The book with the id, or every book of the user's page when id is absent;
  // ErrBookNotFound when the user does not own the book of the id.
  virtual orvo::Error DeleteUserBook(const Context& ctx, const std::string& domain,
                                     const std::string& user, std::optional<std::int64_t> id,
                                     const types::Pagination& pagi) = 0;
  virtual orvo::Error UpdateBookCtag(const Context& ctx, const std::string& domain,
                                     std::int64_t bookId) = 0;
  virtual orvo::Error AddBookAccess(const Context& ctx, const std::string& domain, std::int64_t id,
                                    const std::string& accessTo, const std::string& perm,
                                    bool isGroup) = 0;
  virtual orvo::Result<Page<types::BookAccess>> GetBookAccess(const Context& ctx,
                                                              const std::string& domain,
                                                              std::int64_t id, bool isGroup,
                                                              const types::Pagination& pagi) = 0;
  // The grantee of a personal grant is found in any spelling of its case;
  // ErrAccessNotFound when there is no such grant.
  virtual orvo::Error UpdateBookAccess(const Context& ctx, const std::string& domain,
                                       std::int64_t id, const std::string& accessTo, bool isGroup,
                                       const std::string& perm) = 0;
  // As UpdateBookAccess: ErrAccessNotFound when nothing was removed.
  virtual orvo::Error DeleteBookAccess(const Context& ctx, const std::string& domain,
                                       std::int64_t id, const std::string& accessTo,
                                       bool isGroup) = 0;
  virtual orvo::Error DeleteAllSharedAccessForUserBooks(const Context& ctx,
                                                        const std::string& domain,
                                                        const std::string& user) = 0;
  virtual orvo::Result<Page<types::SharedBook>> GetSharedBooks(
      const Context& ctx, const std::string& domain, const std::string& user,
      const std::vector<std::string>& groups, std::int64_t bookId,
      const types::Pagination& pagi) = 0;
  // types::ErrBookObjectExists when the book already holds the uid.
  virtual orvo::Error AddBookObjectData(const Context& ctx, const std::string& domain,
                                        const std::string& user,
                                        types::BookObjectWithData& object) = 0;
  // With ifUpdatedAt, the contact is written only while its stored change
  // time is that instant, checked in the write's own transaction; otherwise
  // nothing changes and the error is types::EtagError.
  virtual orvo::Error UpdateBookObjectData(const Context& ctx, const std::string& domain,
                                           const std::string& user,
                                           types::BookObjectWithData& object,
                                           std::optional<Time> ifUpdatedAt) = 0;
  virtual orvo::Result<std::vector<types::BookObject>> GetBookObjects(const Context& ctx,
                                                                      const std::string& domain,
                                                                      const types::Book& book) = 0;
  // Null when the book has no card with that uid.
  virtual orvo::Result<std::shared_ptr<types::BookObjectWithData>> GetBookObjectData(
      const Context& ctx, const std::string& domain, std::int64_t bookId,
      const std::string& objectUid) = 0;
  virtual orvo::Error DeleteBookObject(const Context& ctx, const std::string& domain,
                                       std::int64_t bookId, const std::string& objectUid) = 0;
  // At most limit addresses of the books that match q.
  virtual orvo::Result<std::vector<common::rawmessage::Address>> SearchBooksObjects(
      const Context& ctx, const std::string& domain, const std::vector<std::int64_t>& booksIds,
      const std::string& q, std::int64_t limit) = 0;
};

// Calendars and their objects.
class Calendars {
 public:
  virtual ~Calendars() = default;
  // Whether the plugin offers calendars, books and events.
  virtual bool SupportsCalsFeatures() = 0;
  virtual orvo::Error AddUserCalendar(const Context& ctx, const std::string& domain,
                                      const std::string& user, const std::string& name,
                                      std::int64_t fromWeeks, std::int64_t toWeeks, bool allowFB,
                                      const std::string& color, bool notifyAllWithAccess) = 0;
  virtual orvo::Result<types::Calendar> GetCalendar(const Context& ctx, const std::string& domain,
                                                    std::int64_t id) = 0;
  // Null when the user owns no calendar of that id.
  virtual orvo::Result<std::shared_ptr<types::Calendar>> GetUserCalendar(const Context& ctx,
                                                                         const std::string& domain,
                                                                         const std::string& user,
                                                                         std::int64_t id) = 0;
  virtual orvo::Result<Page<types::Calendar>> GetUserCalendars(const Context& ctx,
                                                               const std::string& domain,
                                                               const std::string& user,
                                                               const types::Pagination& pagi) = 0;
  // Changes a calendar the user owns; ErrCalendarNotFound for any other.
  virtual orvo::Error UpdateUserCalendar(const Context& ctx, const std::string& domain,
                                         const std::string& user, const types::Calendar& cal) = 0;
  // The calendar with the id, or every calendar of the user's page when id
  // is absent; ErrCalendarNotFound when the user does not own the calendar
  // of the id.
  virtual orvo::Error DeleteUserCalendar(const Context& ctx, const std::string& domain,
                                         const std::string& user, std::optional<std::int64_t> id,
                                         const types::Pagination& pagi) = 0;
  virtual orvo::Error UpdateCalendarCtag(const Context& ctx, const std::string& domain,
                                         std::int64_t calId) = 0;
  virtual orvo::Error AddCalendarAccess(const Context& ctx, const std::string& domain,
                                        std::int64_t calId, const std::string& accessTo,
                                        const std::string& perm, bool isGroup) = 0;
  virtual orvo::Result<Page<types::CalendarAccess>> GetCalendarAccess(
      const Context& ctx, const std::string& domain, std::int64_t calId, bool isGroup,
      bool withOwner, const types::Pagination& pagi) = 0;
  // ErrAccessNotFound when there is no such grant.
  virtual orvo::Error UpdateCalendarAccess(const Context& ctx, const std::string& domain,
                                           std::int64_t calId, const std::string& accessTo,
                                           bool isGroup, const std::string& perm) = 0;
  // The grant of accessTo (a personal grantee in any spelling of its case),
  // or every grant of the page when accessTo is empty; the names of the
  // grants removed, none when there was no such grant.
  virtual orvo::Result<std::vector<std::string>> DeleteCalendarAccess(
      const Context& ctx, const std::string& domain, std::int64_t calId,
      const std::string& accessTo, bool isGroup, const types::Pagination& pagi) = 0;
  virtual orvo::Error DeleteAllSharedAccessForUserCalendars(const Context& ctx,
                                                            const std::string& domain,
                                                            const std::string& user) = 0;
  virtual orvo::Result<Page<types::SharedCalendar>> GetSharedCalendars(
      const Context& ctx, const std::string& domain, const std::string& user,
      const std::vector<std::string>& groups, std::int64_t calId,
      const types::Pagination& pagi) = 0;
  // types::ErrCalendarObjectExists when the calendar already holds the UID.
  virtual orvo::Error AddCalendarObjectData(const Context& ctx, const std::string& domain,
                                            const std::string& user,
                                            types::CalendarObjectWithData& object) = 0;
  // With ifUpdatedAt, the object is written only while its stored change
  // time is that instant, checked in the write's own transaction; otherwise
  // nothing changes and the error is types::EtagError.
  virtual orvo::Error UpdateCalendarObjectData(const Context& ctx, const std::string& domain,
                                               const std::string& user,
                                               types::CalendarObjectWithData& object,
                                               std::optional<Time> ifUpdatedAt) = 0;
  virtual orvo::Result<std::vector<types::CalendarObject>> GetCalendarObjects(
      const Context& ctx, const std::string& domain, const types::Calendar& cal,
      std::optional<Time> start, std::optional<Time> end) = 0;
  // Null when the calendar has no object with that uid.
  virtual orvo::Result<std::shared_ptr<types::CalendarObjectWithData>> GetCalendarObjectData(
      const Context& ctx, const std::string& domain, std::int64_t calId,
      const std::string& objectUid) = 0;
  virtual orvo::Result<std::vector<std::int64_t>> GetCalsObjectsIds(const Context& ctx,
                                                                    const std::string& domain,
                                                                    const std::string& objUid) = 0;
  virtual orvo::Error DeleteCalendarObject(const Context& ctx, const std::string& domain,
                                           std::int64_t calId, const std::string& objectUid) = 0;
  virtual orvo::Error DeleteCalendarObjectById(const Context& ctx, const std::string& domain,
                                               std::int64_t id) = 0;
  virtual orvo::Result<std::vector<types::CalendarAttendee>> GetAttendees(
      const Context& ctx, const std::string& domain, const std::string& objectUid) = 0;
  virtual orvo::Error UpdateAttendee(const Context& ctx, const std::string& domain,
                                     const std::string& objectUid,
                                     const types::CalendarAttendee& at) = 0;
  // Objects that make the attendee busy between start and end.
  virtual orvo::Result<std::vector<types::CalendarObject>> GetBusyObjects(
      const Context& ctx, const std::string& domain, const std::string& attendee,
      const std::vector<std::string>& groups, Time start, Time end) = 0;
};

// Planned events, their external approvals and bookable resources.
class Events {
 public:
  virtual ~Events() = default;
  virtual orvo::Error CreateEvent(const Context& ctx, const std::string& domain,
                                  types::Event& event) = 0;
  virtual orvo::Error UpdateEvent(const Context& ctx, const std::string& domain,
                                  const types::Event& event) = 0;
  virtual orvo::Error DeleteEvent(const Context& ctx, const std::string& domain,
                                  std::int64_t eventId) = 0;
  // Null when there is no such event.
  virtual orvo::Result<std::shared_ptr<types::Event>> GetEvent(const Context& ctx,
                                                               const std::string& domain,
                                                               std::int64_t eventId) = 0;
  virtual orvo::Result<Page<types::Event>> GetEvents(const Context& ctx, const std::string& domain,
                                                     const std::string& creator,
                                                     std::optional<Time> from,
                                                     std::optional<Time> to,
                                                     const types::Pagination& pagi) = 0;
  virtual orvo::Error AddEventsResourcesCalsObjectsId(const Context& ctx, const std::string& domain,
                                                      std::int64_t eventId, std::int64_t resourceId,
                                                      std::int64_t calObjId,
                                                      std::int64_t calId) = 0;
  // The calendar object ids and the calendar ids booked for the event, as
  // two parallel lists.
  virtual orvo::Result<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>>
  GetEventsResourcesCalsObjectsIds(const Context& ctx, const std::string& domain,
                                   std::int64_t eventId) = 0;
  virtual orvo::Error CreateEventsExternalApprovalData(
      const Context& ctx, const std::string& domain,
      const types::EventExternalApprovalData& ftData) = 0;
  virtual orvo::Error UpdateEventsExternalApproval(
      const Context& ctx, const std::string& domain,
      const types::EventExternalApprovalData& ftData) = 0;
  virtual orvo::Error DeleteAllEventsExternalApprovalData(const Context& ctx,
                                                          const std::string& domain,
                                                          std::int64_t eventId) = 0;
  // Null when there is none.
  virtual orvo::Result<std::shared_ptr<types::EventExternalApprovalData>>
  GetEventsExternalApprovalDataByEmail(const Context& ctx, const std::string& domain,
                                       std::int64_t eventId, const std::string& email) = 0;
  virtual orvo::Result<std::shared_ptr<types::EventExternalApprovalData>>
  GetEventsExternalApprovalDataByToken(const Context& ctx, const std::string& domain,
                                       const std::string& token) = 0;
  virtual orvo::Result<std::vector<types::EventExternalApprovalData>>
  GetEventsExternalApprovalDataByEventId(const Context& ctx, const std::string& domain,
                                         std::int64_t eventId) = 0;
  virtual orvo::Result<std::vector<types::EventApprovalSummary>> GetReadyApprovalEvents(
      const Context& ctx, const std::string& domain) = 0;

  virtual orvo::Error CreateResourcesCategory(const Context& ctx, const std::string& domain,
                                              const types::Category& cat) = 0;
  virtual orvo::Error UpdateResourcesCategory(const Context& ctx, const std::string& domain,
                                              const types::Category& cat) = 0;
  virtual orvo::Error DeleteResourcesCategory(const Context& ctx, const std::string& domain,
                                              std::int64_t catId) = 0;
  virtual orvo::Result<Page<types::Category>> GetResourcesCategories(
      const Context& ctx, const std::string& domain, const types::Pagination& pagi) = 0;
  virtual orvo::Error CreateResourcesOffice(const Context& ctx, const std::string& domain,
                                            const types::Office& office) = 0;
  virtual orvo::Error UpdateResourcesOffice(const Context& ctx, const std::string& domain,
                                            const types::Office& office) = 0;
  virtual orvo::Error DeleteResourcesOffice(const Context& ctx, const std::string& domain,
                                            std::int64_t officeId) = 0;
  virtual orvo::Result<types::Office> GetResourcesOffice(const Context& ctx,
                                                         const std::string& domain,
                                                         std::int64_t id) = 0;
  virtual orvo::Result<Page<types::Office>> GetResourcesOffices(const Context& ctx,
                                                                const std::string& domain,
                                                                const types::Pagination& pagi) = 0;
  virtual orvo::Error CreateResourcesResource(const Context& ctx, const std::string& domain,
                                              types::Resource& res) = 0;
  virtual orvo::Error UpdateResourcesResource(const Context& ctx, const std::string& domain,
                                              const types::Resource& res) = 0;
  virtual orvo::Error DeleteResourcesResource(const Context& ctx, const std::string& domain,
                                              std::int64_t resId) = 0;
  virtual orvo::Result<Page<types::Resource>> GetResourcesResources(
      const Context& ctx, const std::string& domain, std::optional<std::int64_t> categoryId,
      std::optional<std::int64_t> officeId, const std::vector<std::int64_t>& ids,
      const types::Pagination& pagi) = 0;
};

// Public free-time pages.
class FreeTime {
 public:
  virtual ~FreeTime() = default;
  // Null when the user has none.
  virtual orvo::Result<std::shared_ptr<types::ShareFreeTimeData>> GetShareFreeTimeData(
      const Context& ctx, const std::string& mailDomain, const std::string& email) = 0;
  virtual orvo::Result<std::shared_ptr<types::ShareFreeTimeData>> GetShareFreeTimeDataByToken(
      const Context& ctx, const std::string& mailDomain, const std::string& token) = 0;
  virtual orvo::Error UpdateShareFreeTimeData(const Context& ctx, const std::string& mailDomain,
                                              const types::ShareFreeTimeData& data) = 0;
};

// The domain's shared folders.
class SharedFolders {
 public:
  virtual ~SharedFolders() = default;
  virtual bool HaveSharedFolders() = 0;
  // The root folder name of the shared folders.
  virtual orvo::Result<std::string> GetSharedFolderRoot(const Context& ctx,
                                                        const std::string& domain) = 0;
  virtual orvo::Error CreateSharedFolder(const Context& ctx, const std::string& domain,
                                         const std::string& creator, const std::string& name) = 0;
  virtual orvo::Error DeleteSharedFolder(const Context& ctx, const std::string& domain,
                                         const std::string& name) = 0;
  virtual bool SharedFolderExists(const Context& ctx, const std::string& domain,
                                  const std::string& path) = 0;
  virtual orvo::Result<std::string> GetSharedFolderOwner(const Context& ctx,
                                                         const std::string& domain,
                                                         const std::string& path) = 0;
  virtual orvo::Error AddSharedFolderAccess(const Context& ctx, const std::string& domain,
                                            const std::string& name, const std::string& creator,
                                            const std::string& email, const std::string& group) = 0;
  virtual orvo::Error DeleteSharedFolderAccess(const Context& ctx, const std::string& domain,
                                               const std::string& name, const std::string& email,
                                               const std::string& group) = 0;
  // Withdraws every grant on the folder; the operation has no other result.
  virtual orvo::Error DeleteSharedFolderAllAccesses(const Context& ctx, const std::string& domain,
                                                    const std::string& name) = 0;
  struct FolderPage {
    std::shared_ptr<types::SharedFolderMeta> Folder;  // null when there is none
    std::int64_t Total = 0;
  };
  virtual orvo::Result<FolderPage> GetSharedFolder(const Context& ctx, const std::string& domain,
                                                   const std::string& creator,
                                                   const std::string& name, bool isUser,
                                                   bool groups, const types::Pagination& pagi) = 0;
  virtual orvo::Result<Page<types::SharedFolderMeta>> GetSharedFolderNamesAndOwners(
      const Context& ctx, const std::string& domain, const std::string& creator, bool isUserAccess,
      const types::Pagination& pagi) = 0;
};

// Delegation of a mailbox to addresses or groups.
class Delegation {
 public:
  virtual ~Delegation() = default;
  virtual orvo::Error AddMailboxSharedAccess(const Context& ctx, const std::string& domain,
                                             const std::string& email, const std::string& accessTo,
                                             const std::string& type_) = 0;
  virtual orvo::Error DeleteMailboxSharedAccess(const Context& ctx, const std::string& domain,
                                                const std::string& email,
                                                const std::string& accessTo,
                                                const std::string& type_,
                                                const std::string& search) = 0;
  virtual orvo::Result<Page<std::string>> MailboxSharedAccessList(
      const Context& ctx, const std::string& domain, const std::string& email,
      const std::string& type_, const types::Pagination& pagi) = 0;
  // Whether the mailbox is delegated to any of the addresses or groups.
  virtual orvo::Result<bool> CheckMailboxSharedAccess(const Context& ctx, const std::string& domain,
                                                      const std::string& email,
                                                      const std::vector<std::string>& accessTo) = 0;
};

// System folders, the recovery folder and quota figures of the folders.
class Folders {
 public:
  virtual ~Folders() = default;
  // INBOX and the system folder names in modified UTF-7.
  virtual orvo::Result<std::vector<std::string>> GetSystemFolders(const std::string& domain) = 0;
  virtual orvo::Result<bool> IsRecoveryEnabled(const Context& ctx, const std::string& domain) = 0;
  // The recovery folder name in modified UTF-7.
  virtual orvo::Result<std::string> GetRecoveryName(const Context& ctx,
                                                    const std::string& domain) = 0;
  virtual orvo::Result<bool> GetRecoveryHide(const Context& ctx, const std::string& domain,
                                             const std::string& user) = 0;
  virtual orvo::Error SetRecoveryHide(const Context& ctx, const std::string& domain,
                                      const std::string& user, bool hide) = 0;
  // Messages flagged deleted in the folder path of the mailbox lp.
  virtual orvo::Result<std::uint64_t> GetDeletedMsgCount(const Context& ctx,
                                                         const std::string& domain,
                                                         const std::string& lp,
                                                         const std::string& path) = 0;
  // Percent of the quota at which the user is notified.
  virtual orvo::Result<std::int64_t> GetQuotaThreshold(const Context& ctx,
                                                       const std::string& domain) = 0;
};

// The domain's incoming and outgoing rules.
class Rules {
 public:
  virtual ~Rules() = default;
  virtual orvo::Result<std::vector<types::RuleStruct>> GetParsedGlobalRules(
      const Context& ctx, const std::string& domain) = 0;
  virtual orvo::Error SaveGlobalRules(const Context& ctx, const std::string& domain,
                                      const std::vector<types::RuleStruct>& rules) = 0;
  virtual orvo::Result<std::vector<types::RuleStruct>> GetParsedOutgoingGlobalRules(
      const Context& ctx, const std::string& domain) = 0;
  virtual orvo::Error SaveOutgoingGlobalRules(const Context& ctx, const std::string& domain,
                                              const std::vector<types::RuleStruct>& rules) = 0;
};

// The daily sent-message counters of the mailboxes.
class Counters {
 public:
  virtual ~Counters() = default;
  virtual orvo::Error IncDailySentMsgCount(const Context& ctx, const std::string& domain,
                                           const std::string& email, std::int64_t internalCount,
                                           std::int64_t externalCount) = 0;
  virtual orvo::Result<std::int64_t> GetInternalDailySentMsgCount(const Context& ctx,
                                                                  const std::string& domain,
                                                                  const std::string& email) = 0;
  virtual orvo::Result<std::int64_t> GetExternalDailySentMsgCount(const Context& ctx,
                                                                  const std::string& domain,
                                                                  const std::string& email) = 0;
  // Every mailbox of the domain back to zero.
  virtual orvo::Error ResetDailySentMsgCount(const Context& ctx, const std::string& domain) = 0;
};

// The CIDR pools of a domain and the groups bound to them.
class CIDRAccess {
 public:
  virtual ~CIDRAccess() = default;
  // Creates the pool, or updates it when its id is set.
  virtual orvo::Error AddUpdateCIDRAccessPool(const Context& ctx, const std::string& domain,
                                              const types::CIDRAccessPool& pool) = 0;
  virtual orvo::Error DeleteCIDRAccessPool(const Context& ctx, const std::string& domain,
                                           std::int64_t id) = 0;
  virtual orvo::Result<Page<types::CIDRAccessPool>> GetCIDRAccessPoolsList(
      const Context& ctx, const std::string& domain, const types::Pagination& pagi) = 0;
  virtual orvo::Error AddCIDRAccessPolicy(const Context& ctx, const std::string& domain,
                                          const types::CIDRAccessPolicy& policy) = 0;
  virtual orvo::Error DeleteCIDRAccessPolicy(const Context& ctx, const std::string& domain,
                                             const std::string& group) = 0;
  virtual orvo::Result<Page<types::CIDRAccessPolicy>> GetCIDRAccessPolicyList(
      const Context& ctx, const std::string& domain, const types::Pagination& pagi) = 0;
  virtual orvo::Result<std::vector<std::string>> GetCIDRUsedGroups(const Context& ctx,
                                                                   const std::string& domain) = 0;
  // Every pool's networks by group.
  virtual orvo::Result<std::map<std::string, std::vector<common::util::Prefix>>>
  GetCIDRAccessAllIPs(const Context& ctx, const std::string& domain) = 0;
};

// Renaming a mailbox or a whole domain.
class Renames {
 public:
  virtual ~Renames() = default;
  // Moves the mailbox to the new address with its tables.
  virtual orvo::Error RenameMailbox(const Context& ctx, const std::string& domain,
                                    const std::string& email, const std::string& newEmail) = 0;
  // Renames the domain's data in one transaction whose last step is
  // finishCb; its error, like any other, rolls the rename back.
  virtual orvo::Error RenameDomain(const Context& ctx, const std::string& oldDomain,
                                   const std::string& newDomain,
                                   const std::function<orvo::Error()>& finishCb) = 0;
};

// Moving a mailbox to another storage database of its domain.
class StorageMoves {
 public:
  virtual ~StorageMoves() = default;
  virtual orvo::Error PrepareChangeStorage(const Context& ctx, const std::string& domain,
                                           const std::string& email,
                                           const std::string& newAccessKey) = 0;
  // Starts the move as a task of its own under rootCtx and returns.
  virtual orvo::Error StartChangeStorage(const Context& rootCtx, const std::string& domain,
                                         const std::string& email, const std::string& newAccessKey,
                                         bool dropOnError) = 0;
  // Marks the move as stopped on demand in its progress record.
  virtual orvo::Error DropChangeStorage(const Context& rootCtx, const std::string& domain,
                                        const std::string& email) = 0;
  virtual orvo::Result<settingsdb::TaskWithProgressInfo> GetChangeStorageInfo(
      const Context& ctx, const std::string& domain, const std::string& email) = 0;
};

// Removing a mailbox, and emptying its recovery folder.
class MailboxDeletion {
 public:
  virtual ~MailboxDeletion() = default;
  // Removes the mailbox with its tables, registry row, books, calendars and
  // free-time data.
  virtual orvo::Error DeleteMailbox(const Context& ctx, const std::string& domain,
                                    const std::string& email) = 0;
  virtual orvo::Error ClearRecovery(const Context& ctx, const std::string& domain,
                                    const std::string& email) = 0;
};

// Maildir exports of a mailbox.
class Exports {
 public:
  virtual ~Exports() = default;
  virtual orvo::Error StartExportMailbox(const Context& ctx, const std::string& domain,
                                         const std::string& email,
                                         const std::string& targetFolder) = 0;
  virtual orvo::Result<types::ExportInfo> GetExportInfo(const Context& ctx,
                                                        const std::string& domain,
                                                        const std::string& email) = 0;
};

// Domain-wide permanent deletion of mails by a filter.
class PermDeletion {
 public:
  virtual ~PermDeletion() = default;
  virtual orvo::Error StartMailsPermDeletion(const Context& ctx, const std::string& domain,
                                             const types::MailsPermDeletionInfo& info) = 0;
  virtual orvo::Result<types::MailsPermDeletionInfo> GetMailsPermDeletionInfo(
      const Context& ctx, const std::string& domain) = 0;
};

// A complete storage plugin: every facet.
class Plugin : public base::Plugin,
               public Inboxes,
               public Mailboxes,
               public Registry,
               public StorageSettings,
               public MailClientSource,
               public Books,
               public Calendars,
               public Events,
               public FreeTime,
               public SharedFolders,
               public Delegation,
               public Folders,
               public Rules,
               public Counters,
               public CIDRAccess,
               public Renames,
               public StorageMoves,
               public MailboxDeletion,
               public Exports,
               public PermDeletion {};

// The plugin object as the facet F; "unsupported plugin interface" when it
// lacks it (or is empty).
template <class F>
orvo::Result<std::shared_ptr<F>> As(const base::PluginPtr& p) {
  auto f = std::dynamic_pointer_cast<F>(p);
  if (!f) return Fail(common::trace::Trace(ErrUnsupportedPluginInterface));
  return f;
}

// The storage plugin object of the lower-cased domain, as the pool holds it.
// Fails with "no settings db" without an open settings database, and with
// "no mailstorage for this domain `%s`. Existing domains: %s" for a domain
// without a storage entry.
orvo::Result<base::PluginPtr> GetPluginObject(const std::string& domain);

// The domain's plugin as the facet F (by default the whole interface).
template <class F = Plugin>
orvo::Result<std::shared_ptr<F>> GetPlugin(const std::string& domain) {
  auto p = GetPluginObject(domain);
  if (!p) return Fail(common::trace::Trace(p.error()));
  auto f = As<F>(*p);
  if (!f) return Fail(common::trace::Trace(f.error()));
  return f;
}

// The plugin object of every local domain, by domain; the first failing
// look-up fails the whole call. Empty without a settings database.
orvo::Result<std::map<std::string, base::PluginPtr>> GetPlugins();
// The settings entry of the lower-cased domain.
orvo::Result<std::shared_ptr<types::MailStorageMetaHolder>> GetPluginMeta(
    const std::string& domain);
// GetPluginMeta of every local domain, in order; empty without a settings
// database.
orvo::Result<std::vector<std::shared_ptr<types::MailStorageMetaHolder>>> GetPluginsMetas();
// The domains with a storage entry, in settings order, each once.
std::vector<std::string> GetLocalDomains();
// Whether the lower-cased domain has a storage entry.
bool DomainIsLocal(const std::string& domain);
// The local domains whose plugin offers calendars, books and events.
orvo::Result<std::vector<std::string>> GetDomainsSupportsCalsFeatures();

// The domain plugin's shared books or calendars of one page, sorted by id
// descending with the user's own first.
orvo::Result<Page<types::SharedBook>> GetSharedBooks(const Context& ctx, const std::string& domain,
                                                     const std::string& user,
                                                     const std::vector<std::string>& groups,
                                                     std::int64_t bookId, const std::string& search,
                                                     std::int64_t pageNum, std::int64_t pageSize);
orvo::Result<Page<types::SharedCalendar>> GetSharedCalendars(
    const Context& ctx, const std::string& domain, const std::string& user,
    const std::vector<std::string>& groups, std::int64_t calId, const std::string& search,
    std::int64_t pageNum, std::int64_t pageSize);
// The domain's shared-folder root, empty when its plugin has no shared
// folders or the root cannot be read (written to the debug log).
std::string GetSharedFolderRoot(const Context& ctx, const std::string& domain);
// The folder path without surrounding quotes and separators, a leading inbox
// spelled INBOX.
std::string NormalizeSystemFolderName(const std::string& name);

// The address's domain is taken from its normalised form; the address goes
// to the plugin as given.
// Prepares the mailbox; nothing for a domain that is not local.
orvo::Error PrepareInbox(const Context& ctx, const std::string& user);
orvo::Result<bool> CheckMailboxArchived(const Context& ctx, const std::string& user);
orvo::Result<bool> CheckMailboxSharedAccess(const Context& ctx, const std::string& user,
                                            const std::vector<std::string>& accessTo);

}  // namespace orvo::plugins::mailstorage
