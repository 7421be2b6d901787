// The PostgreSQL mail storage: the plugin object that the plugin loading of
// every pass makes, and the facets of the storage interface it answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/common/ttlcache/ttlcache.h"
#include "internal/plugins/base/cache_tasks.h"
#include "internal/plugins/base/plugin.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/pgsql2/datamigrate/datamigrate.h"
#include "internal/plugins/mailstorage/pgsql2/maildirexport/maildirexport.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/plugins/mailstorage/pgsql2/purge_job.h"
#include "internal/plugins/mailstorage/rules_edit.h"
#include "internal/plugins/mailstorage/settings.h"

namespace orvo::plugins::mailstorage::pgsql2 {

// Passed to NamedPlugin as a template argument and returned by GetName. Stored settings entries
// carry the same text in their "PluginName" key, and the plugin is registered in the plugin pool
// under it, so a change here means that entries saved before no longer name this plugin. KeyRoot
// spells the name out again and does not follow such a change by itself.
inline constexpr std::string_view PluginName = "pgStorage";
// The text that GetDesc returns; it is shown or compared as a whole, and plugin_test.cpp checks it
// letter for letter.
inline constexpr std::string_view PluginDesc = "PostgreSQL mail storage v2";
// The root of the plugin's keys in the settings database.
inline constexpr std::string_view KeyRoot = "plugins|2|pgStorage";

// One object answers all these facets, and their methods work on the same members: the pool
// registry, two caches and three background runners. GetPlugin returns the object empty. Its name,
// description and type can be read at once, but the methods that reach a database need Init first,
// because the pool registry is made there. Most methods take the mail domain, which selects the
// settings entry and so the database to use.
class pgStorage
    : public base::NamedPlugin<base::Plugin, PluginName, PluginDesc, base::TypeMailStorage>,
      public Inboxes,
      public Mailboxes,
      public Registry,
      public StorageSettings,
      public Rules,
      public RulesEdit,
      public Counters,
      public CIDRAccess,
      public Books,
      public Calendars,
      public Events,
      public FreeTime,
      public Exports,
      public PermDeletion,
      public Renames,
      public SharedFolders,
      public Delegation,
      public Folders,
      public StorageMoves,
      public MailboxDeletion,
      public MailClientSource {
 public:
  // The default entry with "pgStorage".
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override;
  // Makes the pool registry and the caches; connects nothing.
  bool Init(const Context& ctx) override;

  // inbox_facet.cpp
  orvo::Result<std::shared_ptr<types::ImapFolder>> GetInbox(const Context& ctx,
                                                            const std::string& mailDomain,
                                                            const std::string& lp) override;

  orvo::Error PrepareInbox(const Context& ctx, const std::string& mailDomain,
                           const std::string& email) override;
  orvo::Result<bool> IsMailboxArchived(const Context& ctx, const std::string& domain,
                                       const std::string& email) override;
  // Sets the mark that IsMailboxArchived reads, for an address in whatever letter case. It also
  // moves the mailbox from one figure of GetMboxCount to the other: with a single mailbox, marking
  // it turns the counts into 0 active and 1 archived.
  orvo::Error SetMailboxArchived(const Context& ctx, const std::string& domain,
                                 const std::string& email, bool archive) override;
  // Takes neither a context nor a domain and returns a plain string, so it has no way to report a
  // failure to the caller.
  std::string GetPrefix(const std::string& s) override;

  // Returns a page of the domain's registry rows in address order. An empty accessKey leaves rows
  // of all keys in, and a page number and size of 0 return the whole list. The search text is
  // matched literally and without regard to case: "A_B" finds a_b@ but not axb@. A page past the
  // end is empty and has a Total of 0, so with 38 rows page 5 of size 10 does not report 38; take
  // the total from a page that has rows.
  orvo::Result<Page<types::Mbox>> GetMailboxes(const Context& ctx, const std::string& domain,
                                               const std::string& accessKey,
                                               const types::Pagination& pagi) override;
  // Counts archived mailboxes apart from active ones; the domain's total is the sum of both
  // fields.
  orvo::Result<MboxCount> GetMboxCount(const Context& ctx, const std::string& mailDomain) override;
  // Messages marked deleted are left out, and the recovery folder has a figure of its own. With
  // messages of 10, 20 and a deleted 400 in INBOX and one of 7 in recovery, the answer is Messages
  // 2, Bytes 30 and RecoveryBytes 7. An unregistered address is an error here, pgpool::ErrNoRows,
  // unlike in IsMailboxArchived.
  orvo::Result<MboxInfo> GetMboxInfo(const Context& ctx, const std::string& domain,
                                     const std::string& email) override;
  // Rewrites the key on the domain's registry rows that hold oldKey, after which GetMailboxes
  // finds them under newKey. Both keys are plain strings next to each other, so the compiler does
  // not notice when they are swapped.
  orvo::Error ChangeMultiStorageAccessKey(const Context& ctx, const std::string& domain,
                                          const std::string& oldKey,
                                          const std::string& newKey) override;

  // An empty error means that the settings passed. The record arrives as the general Codable type,
  // and one that belongs to another plugin is refused with an error. The check logs in with the
  // given user and tries to create a table: a wrong password fails it, and so does a role that may
  // connect but not create in schema public. The trial table foo_bar is not left behind.
  orvo::Error CheckSettings(const Context& ctx,
                            const std::shared_ptr<common::jsoncodec::Codable>& config) override;
  // Read from the domain's settings entry; an entry that does not name a quota answers with the
  // default, 51200.
  orvo::Result<std::int64_t> GetDefaultQuota(const std::string& mailDomain) override;
  // The domain must be spelled exactly as in the settings: with an entry for example.org, asking
  // for Example.org gives the error "unknown domain". The error is wrapped with trace data, so
  // unwrap it with trace::UnTrace before comparing its text.
  orvo::Result<std::string> GetHost(const std::string& domain) override;
  // A domain without a smart host gives a successful result that holds a null pointer. Check the
  // result for an error first and the pointer second.
  orvo::Result<std::shared_ptr<types::SmartHost>> GetSmartHost(
      const std::string& mailDomain) override;
  // Comes from the settings entry as the default quota does; 100 when the entry leaves it out.
  orvo::Result<std::int64_t> GetTrashAdditionalQuota(const std::string& domain) override;
  // An unknown domain gives false, so false does not mean that the domain has a storage. The flag
  // is read from the live settings entry at the time of the call, so a change shows without
  // another Init. New entries start with the flag set and answer true until it is cleared.
  bool StorageNotReady(const Context& ctx, const std::string& domain) override;
  // Returns nothing, so the caller cannot learn whether the domain had connections to drop.
  void ResetStorageConns(const std::string& domain) override;

  // rules_facet.cpp
  orvo::Result<std::vector<types::RuleStruct>> GetParsedGlobalRules(
      const Context& ctx, const std::string& domain) override;
  // Takes the list as a whole. To change part of it, hand the change itself to EditGlobalRules
  // instead of reading, altering and saving the list in separate calls, between which another
  // writer may save.
  orvo::Error SaveGlobalRules(const Context& ctx, const std::string& domain,
                              const std::vector<types::RuleStruct>& rules) override;
  // The outgoing rules are a list of their own with their own pair of calls; a vector read here
  // belongs in SaveOutgoingGlobalRules. Both lists have the same type, so passing one to the
  // other's save compiles.
  orvo::Result<std::vector<types::RuleStruct>> GetParsedOutgoingGlobalRules(
      const Context& ctx, const std::string& domain) override;
  orvo::Error SaveOutgoingGlobalRules(const Context& ctx, const std::string& domain,
                                      const std::vector<types::RuleStruct>& rules) override;
  // One method covers both lists, and the outgoing flag picks which one. It returns a list of
  // rules, which saves the caller a second read to see the result.
  orvo::Result<std::vector<types::RuleStruct>> EditGlobalRules(const Context& ctx,
                                                               const std::string& domain,
                                                               bool outgoing,
                                                               const RulesChange& change) override;

  // counters_facet.cpp
  orvo::Error IncDailySentMsgCount(const Context& ctx, const std::string& domain,
                                   const std::string& email, std::int64_t internalCount,
                                   std::int64_t externalCount) override;
  // IncDailySentMsgCount takes the internal and the external amount in one call, but they are read
  // back one by one. A caller that needs the sum makes two reads, and an increment may fall
  // between them.
  orvo::Result<std::int64_t> GetInternalDailySentMsgCount(const Context& ctx,
                                                          const std::string& domain,
                                                          const std::string& email) override;
  // The counterpart of GetInternalDailySentMsgCount for the externalCount amounts.
  orvo::Result<std::int64_t> GetExternalDailySentMsgCount(const Context& ctx,
                                                          const std::string& domain,
                                                          const std::string& email) override;
  // Takes no address: the reset is for the domain and cannot be limited to one mailbox.
  orvo::Error ResetDailySentMsgCount(const Context& ctx, const std::string& domain) override;

  // cidr_facet.cpp
  orvo::Error AddUpdateCIDRAccessPool(const Context& ctx, const std::string& domain,
                                      const types::CIDRAccessPool& pool) override;
  // Pools are removed by their numeric id, policies by the name of their group. Either kind of
  // change has to be followed by CIDRChanged, or the cached view keeps the old networks for up to
  // 30 seconds.
  orvo::Error DeleteCIDRAccessPool(const Context& ctx, const std::string& domain,
                                   std::int64_t id) override;
  orvo::Result<Page<types::CIDRAccessPool>> GetCIDRAccessPoolsList(
      const Context& ctx, const std::string& domain, const types::Pagination& pagi) override;
  // There is no separate update call for policies as the name AddUpdateCIDRAccessPool suggests for
  // pools.
  orvo::Error AddCIDRAccessPolicy(const Context& ctx, const std::string& domain,
                                  const types::CIDRAccessPolicy& policy) override;
  // Named by group, so this changes what GetCIDRAccessAllIPs has to say about that group, and the
  // cached view must be dropped as after a pool change.
  orvo::Error DeleteCIDRAccessPolicy(const Context& ctx, const std::string& domain,
                                     const std::string& group) override;
  orvo::Result<Page<types::CIDRAccessPolicy>> GetCIDRAccessPolicyList(
      const Context& ctx, const std::string& domain, const types::Pagination& pagi) override;
  orvo::Result<std::vector<std::string>> GetCIDRUsedGroups(const Context& ctx,
                                                           const std::string& domain) override;
  // Maps a group to its networks. The map is cached by mail domain in cidrIpCache and returned by
  // value, so a caller may alter its copy freely, but a large map costs a copy on each call. A
  // domain that is asked again within 30 seconds can be answered without the database unless
  // CIDRChanged came in between.
  orvo::Result<std::map<std::string, std::vector<common::util::Prefix>>> GetCIDRAccessAllIPs(
      const Context& ctx, const std::string& domain) override;

  // groupware_facet.cpp
  orvo::Error AddUserBook(const Context& ctx, const std::string& domain, const std::string& user,
                          const std::string& name) override;
  // The single book comes as a shared pointer inside a result, so there are two things to check
  // before use: the error and the pointer.
  orvo::Result<std::shared_ptr<types::Book>> GetUserBook(const Context& ctx,
                                                         const std::string& domain,
                                                         const std::string& user,
                                                         std::int64_t id) override;
  orvo::Result<Page<types::Book>> GetUserBooks(const Context& ctx, const std::string& domain,
                                               const std::string& user,
                                               const types::Pagination& pagi) override;
  orvo::Error UpdateUserBook(const Context& ctx, const std::string& domain, const std::string& user,
                             const types::Book& book) override;
  // An absent id is a different request from an id of 0. A caller that means one book has to pass
  // its id, since std::nullopt compiles just as well and names no book.
  orvo::Error DeleteUserBook(const Context& ctx, const std::string& domain, const std::string& user,
                             std::optional<std::int64_t> id,
                             const types::Pagination& pagi) override;
  // Finds the book by domain and id alone, without the user that UpdateUserBook asks for.
  orvo::Error UpdateBookCtag(const Context& ctx, const std::string& domain,
                             std::int64_t bookId) override;
  // The isGroup flag tells whether accessTo names a group or a single user, and the later calls on
  // the same grant need the same flag. The order of the arguments differs between the calls: perm
  // stands before isGroup here and after it in UpdateBookAccess.
  orvo::Error AddBookAccess(const Context& ctx, const std::string& domain, std::int64_t id,
                            const std::string& accessTo, const std::string& perm,
                            bool isGroup) override;
  // Lists either the groups or the users with access, as isGroup says; a full picture takes two
  // calls, each with its own pages.
  orvo::Result<Page<types::BookAccess>> GetBookAccess(const Context& ctx, const std::string& domain,
                                                      std::int64_t id, bool isGroup,
                                                      const types::Pagination& pagi) override;
  orvo::Error UpdateBookAccess(const Context& ctx, const std::string& domain, std::int64_t id,
                               const std::string& accessTo, bool isGroup,
                               const std::string& perm) override;
  orvo::Error DeleteBookAccess(const Context& ctx, const std::string& domain, std::int64_t id,
                               const std::string& accessTo, bool isGroup) override;
  // Takes the user and no book id, so it reaches across the user's books where DeleteBookAccess
  // ends one grant on one book.
  orvo::Error DeleteAllSharedAccessForUserBooks(const Context& ctx, const std::string& domain,
                                                const std::string& user) override;
  // The groups are passed in: the caller must look up the user's memberships first, because a
  // group left out of the list cannot lead to a shared book.
  orvo::Result<Page<types::SharedBook>> GetSharedBooks(const Context& ctx,
                                                       const std::string& domain,
                                                       const std::string& user,
                                                       const std::vector<std::string>& groups,
                                                       std::int64_t bookId,
                                                       const types::Pagination& pagi) override;
  // The object is a non-const reference, so the call may write into it and a temporary cannot be
  // passed. UpdateBookObjectData takes its object in the same way.
  orvo::Error AddBookObjectData(const Context& ctx, const std::string& domain,
                                const std::string& user,
                                types::BookObjectWithData& object) override;
  // With ifUpdatedAt the caller passes the time it last knew for the object, as a condition for
  // the write; std::nullopt passes no such time.
  orvo::Error UpdateBookObjectData(const Context& ctx, const std::string& domain,
                                   const std::string& user, types::BookObjectWithData& object,
                                   std::optional<Time> ifUpdatedAt) override;
  // Takes the whole Book, not its id, and returns the objects without their data and without
  // paging. The data of one object comes from GetBookObjectData.
  orvo::Result<std::vector<types::BookObject>> GetBookObjects(const Context& ctx,
                                                              const std::string& domain,
                                                              const types::Book& book) override;
  orvo::Result<std::shared_ptr<types::BookObjectWithData>> GetBookObjectData(
      const Context& ctx, const std::string& domain, std::int64_t bookId,
      const std::string& objectUid) override;
  orvo::Error DeleteBookObject(const Context& ctx, const std::string& domain, std::int64_t bookId,
                               const std::string& objectUid) override;
  // No user is passed: the caller decides which books are searched by the ids it gives. The
  // matches come back as mail addresses, not as book objects, and so without a way back to the
  // book they were found in.
  orvo::Result<std::vector<common::rawmessage::Address>> SearchBooksObjects(
      const Context& ctx, const std::string& domain, const std::vector<std::int64_t>& booksIds,
      const std::string& q, std::int64_t limit) override;

  // A constant answer, so it holds before Init and whatever the state of the database.
  bool SupportsCalsFeatures() override { return true; }
  // The two week counts stand side by side with the same type, and so a swap compiles. The two
  // flags are set apart by the color.
  orvo::Error AddUserCalendar(const Context& ctx, const std::string& domain,
                              const std::string& user, const std::string& name,
                              std::int64_t fromWeeks, std::int64_t toWeeks, bool allowFB,
                              const std::string& color, bool notifyAllWithAccess) override;
  // Looks a calendar up by id alone and returns it by value. GetUserCalendar also asks for the
  // user and returns a pointer, which has to be checked for null as well as for an error.
  orvo::Result<types::Calendar> GetCalendar(const Context& ctx, const std::string& domain,
                                            std::int64_t id) override;
  orvo::Result<std::shared_ptr<types::Calendar>> GetUserCalendar(const Context& ctx,
                                                                 const std::string& domain,
                                                                 const std::string& user,
                                                                 std::int64_t id) override;
  orvo::Result<Page<types::Calendar>> GetUserCalendars(const Context& ctx,
                                                       const std::string& domain,
                                                       const std::string& user,
                                                       const types::Pagination& pagi) override;
  orvo::Error UpdateUserCalendar(const Context& ctx, const std::string& domain,
                                 const std::string& user, const types::Calendar& cal) override;
  // As with DeleteUserBook, std::nullopt is not the same as an id of 0: pass the id when one
  // calendar is meant.
  orvo::Error DeleteUserCalendar(const Context& ctx, const std::string& domain,
                                 const std::string& user, std::optional<std::int64_t> id,
                                 const types::Pagination& pagi) override;
  orvo::Error UpdateCalendarCtag(const Context& ctx, const std::string& domain,
                                 std::int64_t calId) override;
  orvo::Error AddCalendarAccess(const Context& ctx, const std::string& domain, std::int64_t calId,
                                const std::string& accessTo, const std::string& perm,
                                bool isGroup) override;
  // Has a withOwner flag that GetBookAccess lacks, so that the caller chooses whether the owner
  // belongs in the list beside those the calendar is shared with.
  orvo::Result<Page<types::CalendarAccess>> GetCalendarAccess(
      const Context& ctx, const std::string& domain, std::int64_t calId, bool isGroup,
      bool withOwner, const types::Pagination& pagi) override;
  // The permission comes last here but before isGroup in AddCalendarAccess.
  orvo::Error UpdateCalendarAccess(const Context& ctx, const std::string& domain,
                                   std::int64_t calId, const std::string& accessTo, bool isGroup,
                                   const std::string& perm) override;
  // Unlike DeleteBookAccess this returns a list of names and takes a page, so a caller should not
  // drop the result as if it were a bare error.
  orvo::Result<std::vector<std::string>> DeleteCalendarAccess(
      const Context& ctx, const std::string& domain, std::int64_t calId,
      const std::string& accessTo, bool isGroup, const types::Pagination& pagi) override;
  orvo::Error DeleteAllSharedAccessForUserCalendars(const Context& ctx, const std::string& domain,
                                                    const std::string& user) override;
  orvo::Result<Page<types::SharedCalendar>> GetSharedCalendars(
      const Context& ctx, const std::string& domain, const std::string& user,
      const std::vector<std::string>& groups, std::int64_t calId,
      const types::Pagination& pagi) override;
  // The object is passed by non-const reference, here and in UpdateCalendarObjectData; read it
  // after the call if you need what the storage wrote into it.
  orvo::Error AddCalendarObjectData(const Context& ctx, const std::string& domain,
                                    const std::string& user,
                                    types::CalendarObjectWithData& object) override;
  orvo::Error UpdateCalendarObjectData(const Context& ctx, const std::string& domain,
                                       const std::string& user,
                                       types::CalendarObjectWithData& object,
                                       std::optional<Time> ifUpdatedAt) override;
  // Either end of the time range may be left out independently. GetBusyObjects, in contrast,
  // requires both.
  orvo::Result<std::vector<types::CalendarObject>> GetCalendarObjects(
      const Context& ctx, const std::string& domain, const types::Calendar& cal,
      std::optional<Time> start, std::optional<Time> end) override;
  orvo::Result<std::shared_ptr<types::CalendarObjectWithData>> GetCalendarObjectData(
      const Context& ctx, const std::string& domain, std::int64_t calId,
      const std::string& objectUid) override;
  // The same uid may stand for objects in several calendars, hence a list of ids and no calendar
  // argument.
  orvo::Result<std::vector<std::int64_t>> GetCalsObjectsIds(const Context& ctx,
                                                            const std::string& domain,
                                                            const std::string& objUid) override;
  orvo::Error DeleteCalendarObject(const Context& ctx, const std::string& domain,
                                   std::int64_t calId, const std::string& objectUid) override;
  // Needs no calendar, as the numeric id names the object by itself; the uid that
  // DeleteCalendarObject takes has to come with a calendar id.
  orvo::Error DeleteCalendarObjectById(const Context& ctx, const std::string& domain,
                                       std::int64_t id) override;
  // Attendees are looked up by the object's uid without a calendar, so copies of one object in
  // several calendars get the same answer, and UpdateAttendee changes it for all of those copies.
  orvo::Result<std::vector<types::CalendarAttendee>> GetAttendees(
      const Context& ctx, const std::string& domain, const std::string& objectUid) override;
  orvo::Error UpdateAttendee(const Context& ctx, const std::string& domain,
                             const std::string& objectUid,
                             const types::CalendarAttendee& at) override;
  // The groups come from the caller, who has to resolve the attendee's memberships beforehand.
  orvo::Result<std::vector<types::CalendarObject>> GetBusyObjects(
      const Context& ctx, const std::string& domain, const std::string& attendee,
      const std::vector<std::string>& groups, Time start, Time end) override;

  // The event is non-const here and const in UpdateEvent, so creation alone can hand values back
  // through the argument.
  orvo::Error CreateEvent(const Context& ctx, const std::string& domain,
                          types::Event& event) override;
  orvo::Error UpdateEvent(const Context& ctx, const std::string& domain,
                          const types::Event& event) override;
  orvo::Error DeleteEvent(const Context& ctx, const std::string& domain,
                          std::int64_t eventId) override;
  orvo::Result<std::shared_ptr<types::Event>> GetEvent(const Context& ctx,
                                                       const std::string& domain,
                                                       std::int64_t eventId) override;
  orvo::Result<Page<types::Event>> GetEvents(const Context& ctx, const std::string& domain,
                                             const std::string& creator, std::optional<Time> from,
                                             std::optional<Time> to,
                                             const types::Pagination& pagi) override;
  // Four ids of the same type in a row: event, resource, calendar object, calendar. The compiler
  // cannot catch a wrong order, so compare calls with this line.
  orvo::Error AddEventsResourcesCalsObjectsId(const Context& ctx, const std::string& domain,
                                              std::int64_t eventId, std::int64_t resourceId,
                                              std::int64_t calObjId, std::int64_t calId) override;
  // Both halves of the pair have the same type, which does not tell which ids come first. Callers
  // depend on the order the implementation fills them in; keep it when changing that code.
  orvo::Result<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>>
  GetEventsResourcesCalsObjectsIds(const Context& ctx, const std::string& domain,
                                   std::int64_t eventId) override;
  orvo::Error CreateEventsExternalApprovalData(
      const Context& ctx, const std::string& domain,
      const types::EventExternalApprovalData& ftData) override;
  // Has no separate id arguments, so the row to change has to be found from fields of ftData.
  orvo::Error UpdateEventsExternalApproval(const Context& ctx, const std::string& domain,
                                           const types::EventExternalApprovalData& ftData) override;
  orvo::Error DeleteAllEventsExternalApprovalData(const Context& ctx, const std::string& domain,
                                                  std::int64_t eventId) override;
  // Approvals can be reached in three ways: by event and address, by token, and as the list for an
  // event. The first two return one pointer, which needs a null check besides the error check.
  orvo::Result<std::shared_ptr<types::EventExternalApprovalData>>
  GetEventsExternalApprovalDataByEmail(const Context& ctx, const std::string& domain,
                                       std::int64_t eventId, const std::string& email) override;
  // The token is the sole key besides the domain, so it has to be unique among the domain's
  // approvals, not just within one event.
  orvo::Result<std::shared_ptr<types::EventExternalApprovalData>>
  GetEventsExternalApprovalDataByToken(const Context& ctx, const std::string& domain,
                                       const std::string& token) override;
  orvo::Result<std::vector<types::EventExternalApprovalData>>
  GetEventsExternalApprovalDataByEventId(const Context& ctx, const std::string& domain,
                                         std::int64_t eventId) override;
  // Works over the whole domain and returns summaries without paging, which suits a periodic pass
  // more than a single user's request.
  orvo::Result<std::vector<types::EventApprovalSummary>> GetReadyApprovalEvents(
      const Context& ctx, const std::string& domain) override;
  // The category is const, so an id given by the database cannot come back through it; the same
  // holds for CreateResourcesOffice. A caller that needs the id reads the list again.
  orvo::Error CreateResourcesCategory(const Context& ctx, const std::string& domain,
                                      const types::Category& cat) override;
  orvo::Error UpdateResourcesCategory(const Context& ctx, const std::string& domain,
                                      const types::Category& cat) override;
  orvo::Error DeleteResourcesCategory(const Context& ctx, const std::string& domain,
                                      std::int64_t catId) override;
  orvo::Result<Page<types::Category>> GetResourcesCategories(
      const Context& ctx, const std::string& domain, const types::Pagination& pagi) override;
  orvo::Error CreateResourcesOffice(const Context& ctx, const std::string& domain,
                                    const types::Office& office) override;
  orvo::Error UpdateResourcesOffice(const Context& ctx, const std::string& domain,
                                    const types::Office& office) override;
  orvo::Error DeleteResourcesOffice(const Context& ctx, const std::string& domain,
                                    std::int64_t officeId) override;
  // Returns the office by value, so there is no null to test and the error is what tells that
  // there is no answer.
  orvo::Result<types::Office> GetResourcesOffice(const Context& ctx, const std::string& domain,
                                                 std::int64_t id) override;
  orvo::Result<Page<types::Office>> GetResourcesOffices(const Context& ctx,
                                                        const std::string& domain,
                                                        const types::Pagination& pagi) override;
  // Takes the resource as non-const, unlike the create calls for categories and offices, so the
  // call may fill in fields of res.
  orvo::Error CreateResourcesResource(const Context& ctx, const std::string& domain,
                                      types::Resource& res) override;
  orvo::Error UpdateResourcesResource(const Context& ctx, const std::string& domain,
                                      const types::Resource& res) override;
  orvo::Error DeleteResourcesResource(const Context& ctx, const std::string& domain,
                                      std::int64_t resId) override;
  // Category and office are optional filters, and an absent one differs from an id of 0. The list
  // of ids is a further filter beside them.
  orvo::Result<Page<types::Resource>> GetResourcesResources(const Context& ctx,
                                                            const std::string& domain,
                                                            std::optional<std::int64_t> categoryId,
                                                            std::optional<std::int64_t> officeId,
                                                            const std::vector<std::int64_t>& ids,
                                                            const types::Pagination& pagi) override;

  orvo::Result<std::shared_ptr<types::ShareFreeTimeData>> GetShareFreeTimeData(
      const Context& ctx, const std::string& mailDomain, const std::string& email) override;
  // The way in for a caller that has the token but not the address of the mailbox it belongs to.
  orvo::Result<std::shared_ptr<types::ShareFreeTimeData>> GetShareFreeTimeDataByToken(
      const Context& ctx, const std::string& mailDomain, const std::string& token) override;
  // There is no address argument: whose settings are written follows from the data itself, so it
  // has to be filled in before the call.
  orvo::Error UpdateShareFreeTimeData(const Context& ctx, const std::string& mailDomain,
                                      const types::ShareFreeTimeData& data) override;

  // export_facet.cpp
  orvo::Error StartExportMailbox(const Context& ctx, const std::string& domain,
                                 const std::string& email,
                                 const std::string& targetFolder) override;
  // StartExportMailbox returns just an error, so the state of an export is read here, by the same
  // domain and address that started it. Exports run under the context given to Init, and
  // cancelling that context ends them.
  orvo::Result<types::ExportInfo> GetExportInfo(const Context& ctx, const std::string& domain,
                                                const std::string& email) override;

  // purge_facet.cpp
  orvo::Error StartMailsPermDeletion(const Context& ctx, const std::string& domain,
                                     const types::MailsPermDeletionInfo& info) override;
  // Asks by domain alone, where an export is asked for by mailbox, so a domain has one such answer
  // at a time.
  orvo::Result<types::MailsPermDeletionInfo> GetMailsPermDeletionInfo(
      const Context& ctx, const std::string& domain) override;

  // rename_facet.cpp
  orvo::Error RenameMailbox(const Context& ctx, const std::string& domain, const std::string& email,
                            const std::string& newEmail) override;
  // The callback returns an error, so that a step of the caller's can report its failure to the
  // rename. Pass a real callable: invoking an empty std::function throws std::bad_function_call.
  orvo::Error RenameDomain(const Context& ctx, const std::string& oldDomain,
                           const std::string& newDomain,
                           const std::function<orvo::Error()>& finishCb) override;

  // shared_facet.cpp
  bool HaveSharedFolders() override;
  orvo::Result<std::string> GetSharedFolderRoot(const Context& ctx,
                                                const std::string& domain) override;
  orvo::Error CreateSharedFolder(const Context& ctx, const std::string& domain,
                                 const std::string& creator, const std::string& name) override;
  // Named by domain and folder name, without the creator that CreateSharedFolder takes.
  orvo::Error DeleteSharedFolder(const Context& ctx, const std::string& domain,
                                 const std::string& name) override;
  // Returns a plain bool, so a lookup that fails has to come out as one of the two answers and the
  // caller cannot tell it apart.
  bool SharedFolderExists(const Context& ctx, const std::string& domain,
                          const std::string& path) override;
  // Takes a path, like SharedFolderExists, while the calls that create, delete and share a folder
  // take its name.
  orvo::Result<std::string> GetSharedFolderOwner(const Context& ctx, const std::string& domain,
                                                 const std::string& path) override;
  // Mind the order: the name comes before the creator here, but after it in CreateSharedFolder and
  // GetSharedFolder. All of them are strings, so a swap compiles and goes to the wrong folder. The
  // address and the group are separate arguments, also of the same type.
  orvo::Error AddSharedFolderAccess(const Context& ctx, const std::string& domain,
                                    const std::string& name, const std::string& creator,
                                    const std::string& email, const std::string& group) override;
  orvo::Error DeleteSharedFolderAccess(const Context& ctx, const std::string& domain,
                                       const std::string& name, const std::string& email,
                                       const std::string& group) override;
  orvo::Error DeleteSharedFolderAllAccesses(const Context& ctx, const std::string& domain,
                                            const std::string& name) override;
  // The flags isUser and groups stand next to each other and can be swapped unnoticed.
  orvo::Result<SharedFolders::FolderPage> GetSharedFolder(
      const Context& ctx, const std::string& domain, const std::string& creator,
      const std::string& name, bool isUser, bool groups, const types::Pagination& pagi) override;
  orvo::Result<Page<types::SharedFolderMeta>> GetSharedFolderNamesAndOwners(
      const Context& ctx, const std::string& domain, const std::string& creator, bool isUserAccess,
      const types::Pagination& pagi) override;

  // delegation_facet.cpp
  orvo::Error AddMailboxSharedAccess(const Context& ctx, const std::string& domain,
                                     const std::string& email, const std::string& accessTo,
                                     const std::string& type_) override;
  // Has one argument more than AddMailboxSharedAccess, the search text; it is the last of five
  // strings in a row.
  orvo::Error DeleteMailboxSharedAccess(const Context& ctx, const std::string& domain,
                                        const std::string& email, const std::string& accessTo,
                                        const std::string& type_,
                                        const std::string& search) override;
  orvo::Result<Page<std::string>> MailboxSharedAccessList(const Context& ctx,
                                                          const std::string& domain,
                                                          const std::string& email,
                                                          const std::string& type_,
                                                          const types::Pagination& pagi) override;
  // Gives one answer for the whole list of names, so a user and the user's groups can be checked
  // in one call, but the answer does not tell which of them matched. No type_ is passed, unlike in
  // the other calls on shared access.
  orvo::Result<bool> CheckMailboxSharedAccess(const Context& ctx, const std::string& domain,
                                              const std::string& email,
                                              const std::vector<std::string>& accessTo) override;

  // folders_facet.cpp
  orvo::Result<std::vector<std::string>> GetSystemFolders(const std::string& domain) override;
  // Recovery is switched and named for the domain, while the hiding of its folder is kept for each
  // user, which is why GetRecoveryHide and SetRecoveryHide take one.
  orvo::Result<bool> IsRecoveryEnabled(const Context& ctx, const std::string& domain) override;
  // The name is a setting and may differ between domains, so ask for it instead of writing the
  // default, "__RECOVERY__", into code.
  orvo::Result<std::string> GetRecoveryName(const Context& ctx, const std::string& domain) override;
  orvo::Result<bool> GetRecoveryHide(const Context& ctx, const std::string& domain,
                                     const std::string& user) override;
  orvo::Error SetRecoveryHide(const Context& ctx, const std::string& domain,
                              const std::string& user, bool hide) override;
  // The count is unsigned, unlike the signed figures of the other calls. Convert it before
  // subtracting, or a difference below zero wraps around.
  orvo::Result<std::uint64_t> GetDeletedMsgCount(const Context& ctx, const std::string& domain,
                                                 const std::string& lp,
                                                 const std::string& path) override;
  orvo::Result<std::int64_t> GetQuotaThreshold(const Context& ctx,
                                               const std::string& domain) override;

  // move_facet.cpp
  orvo::Error PrepareChangeStorage(const Context& ctx, const std::string& domain,
                                   const std::string& email,
                                   const std::string& newAccessKey) override;
  // A move runs on after this call, and its state is read with GetChangeStorageInfo. The context
  // is therefore named rootCtx: one that is cancelled when a request ends would take the running
  // move with it. The flag dropOnError tells what becomes of the move when it fails.
  orvo::Error StartChangeStorage(const Context& rootCtx, const std::string& domain,
                                 const std::string& email, const std::string& newAccessKey,
                                 bool dropOnError) override;
  orvo::Error DropChangeStorage(const Context& rootCtx, const std::string& domain,
                                const std::string& email) override;
  // Found by domain and address, so a mailbox has one move to report on at a time.
  orvo::Result<settingsdb::TaskWithProgressInfo> GetChangeStorageInfo(
      const Context& ctx, const std::string& domain, const std::string& email) override;

  // delete_facet.cpp
  orvo::Error DeleteMailbox(const Context& ctx, const std::string& domain,
                            const std::string& email) override;
  // Takes the same arguments as DeleteMailbox but concerns the recovery folder, not the mailbox as
  // a whole; a mix-up of the two calls compiles.
  orvo::Error ClearRecovery(const Context& ctx, const std::string& domain,
                            const std::string& email) override;
  // client_facet.cpp
  std::shared_ptr<types::zarn::MailClient> GetClient() override;

  // The registry of the pass's database pools; null before Init.
  std::shared_ptr<pool::Pool> Pools() const { return pools; }

  // Starts the domain's background data migration when one is due; called
  // after every successful open of a mailbox, never waits for the run.
  void StartDataMigration(const Context& ctx, const std::string& domain);

 protected:
  // The form of Pools() for the facets: before Init they get an error they can pass on to their
  // caller, where Pools() would give them a null pointer.
  orvo::Result<std::shared_ptr<pool::Pool>> Ready() const;

  // Drops the domain's parsed CIDR view after a change of its pools or
  // policies.
  void CIDRChanged(const std::string& domain);

  // Declared first among the fields and so destroyed last, after the runners and caches below,
  // whose work may still need a database while it winds down. The pointer is shared with the
  // callers of Pools(), and the registry lives on as long as one of them holds it.
  std::shared_ptr<pool::Pool> pools;
  // The clock of the caches made by Init; the steady clock when empty.
  std::function<common::ttlcache::Clock::time_point()> cacheClock;
  // Mail domain to its groups' networks, each entry for 30 seconds.
  std::unique_ptr<common::ttlcache::Cache<std::string,
                                          std::map<std::string, std::vector<common::util::Prefix>>>>
      cidrIpCache;
  // Counts the CIDR changes, so that a view read while one was made is not
  // kept; the mutex orders storing a view against dropping one.
  std::mutex cidrMu;
  // A reader notes the count before it queries and compares it before it stores. Say it notes 4
  // and a pool is changed during the query: the count is then 5, and the view is returned but not
  // cached. Without the comparison the old networks could be stored after CIDRChanged had dropped
  // them. Read and raise it with cidrMu held.
  std::uint64_t cidrChanges = 0;
  // Table prefix to flag: the mailbox's defaults were made within the last
  // hour in this process.
  std::unique_ptr<common::ttlcache::Cache<std::string, bool>> inboxDefaultsCache;
  // The runners of Maildir exports and permanent deletions; their tasks end
  // with the plugin's context.
  std::unique_ptr<maildirexport::Exporter> exporter;
  // Members are destroyed in reverse order, so this goes before the exporter, the caches and the
  // pools, but after the cache tasks and the migrator. Put a new member that uses one of these
  // below it.
  std::unique_ptr<Deleter> deleter;
  // Declared after the caches: it stops and joins their loops first.
  std::unique_ptr<base::CacheTasks> cacheTasks;
  // Declared last: its runs are waited for first.
  std::unique_ptr<datamigrate::Migrator> dataMigrator;
};

// The table prefix of a mailbox address in its registered form (trimmed,
// lower-cased).
std::string MailboxPrefix(const std::string& email);

// A new, empty plugin object.
std::shared_ptr<pgStorage> GetPlugin();

}  // namespace orvo::plugins::mailstorage::pgsql2
