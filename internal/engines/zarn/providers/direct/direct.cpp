/*
 * Carries out webmail requests against local mailboxes, keeping no state of its own between calls.
 * An operation on messages opens a mailbox view, selects a folder, turns message ids into a UID
 * set and acts on that set; the view closes itself when the method returns. Folder listings and
 * user settings come from the mail storage plugin of the domain, contacts from its address books
 * and the user directory. Sending and saving drafts share the checks of address entries and the
 * building of the message bytes. Errors pass upwards through the trace helpers, so a method stops
 * at its first failing step unless it says otherwise.
 */
#include "internal/engines/zarn/providers/direct/direct.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "config/sys.h"
#include "internal/common/helpers/builders.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/helpers/sets/sets.h"
#include "internal/common/journal/journal.h"
#include "internal/common/rawmessage/address.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/engines/auth/auth.h"
#include "internal/engines/mail/extensions/rules/outgoing_rules/outgoing_rules.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/engines/mail/queue/message/message.h"
#include "internal/engines/ui/handlers/auth/auth.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/settingsdb/auth_sessions.h"
#include "internal/plugins/settingsdb/plugin.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/payload.h"

namespace orvo::engines::zarn::providers::direct {

namespace trace = common::trace;
namespace journal = common::journal;
namespace helpers = common::helpers;
namespace rawmessage = common::rawmessage;
namespace mailstorage = plugins::mailstorage;
namespace settingsdb = plugins::settingsdb;
namespace userdb = plugins::userdb;
namespace util = common::util;
namespace webauth = ui::handlers::auth;
using mail::mbox::MBox;
using std::chrono::system_clock;

// The extern declarations in the header give these two constants external linkage; without them a
// const at namespace scope would be private to its source. Callers can match the values with
// trace::Is, so wrap them and don't rebuild them from their text.
const orvo::Error ErrMoveFromRecovery = orvo::NewError("can't move from recovery folder");
const orvo::Error ErrSettingsIsNil = orvo::NewError("settings is nil");

namespace {

// Upper bound of one autocomplete answer: it limits the book search, trims its result and ends the
// filling from the directory.
constexpr size_t kSuggestions = 50;

// The mailbox view of one operation, closed on every way out.
struct OpenBox {
  std::shared_ptr<MBox> m;
  // Held by reference, because the destructor needs the context for Close: the caller's context
  // must outlive this object.
  const Context& ctx;
  OpenBox(std::shared_ptr<MBox> box, const Context& c) : m(std::move(box)), ctx(c) {}
  // Copying is off so that one opened mailbox is not closed twice.
  OpenBox(const OpenBox&) = delete;
  OpenBox& operator=(const OpenBox&) = delete;
  ~OpenBox() {
    // A destructor has no way to return an error, so the result of Close is dropped on purpose.
    if (m) std::ignore = m->Close(ctx);
  }
  MBox* operator->() const { return m.get(); }
};

// The view is handed out through a unique_ptr because OpenBox can be neither copied nor moved.
// Callers keep that pointer in a local variable for as long as they use the MBox inside it.
orvo::Result<std::unique_ptr<OpenBox>> Open(const Context& ctx, const std::string& user) {
  auto m = mail::mbox::NewMBox(ctx, user);
  if (!m) return trace::Failure(m);
  return std::make_unique<OpenBox>(*m, ctx);
}

// The selected folder's UIDs of the ids and the batch type as one UID set;
// empty when no message is chosen.
orvo::Result<std::string> UIDSet(const Context& ctx, MBox& m, const std::vector<int64_t>& ids,
                                 const std::string& batchType) {
  auto uids = m.ZarnFindMessagesUIds(ctx, ids, batchType);
  if (!uids) return trace::Failure(uids);
  std::string set;
  // Joins with commas and no trailing one: UIDs 4, 7 and 9 become "4,7,9". Callers return early on
  // an empty string, since an IMAP set needs at least one number.
  for (int64_t u : *uids) {
    if (!set.empty()) set += ',';
    set += std::to_string(u);
  }
  return set;
}

// The first failing result of a STORE.
orvo::Error StoreFlags(const Context& ctx, MBox& m, const std::string& set, const std::string& op,
                       const std::string& flag) {
  // Store reports an error in two ways: at once, in its own result, or later for a single message
  // through the iteration below. Both have to be looked at.
  auto it = m.Store(ctx, set, op, flag, true, true);
  if (!it) return trace::Trace(it.error());
  // Stays empty when the iteration meets no error, and the function then reports success.
  orvo::Error failed;
  (*it)([&](std::shared_ptr<types::StoreIterValue>, orvo::Error err) {
    if (err) {
      // Keeps the error before returning false, which asks the iteration to stop. Flags already
      // changed on earlier messages are not taken back.
      failed = std::move(err);
      return false;
    }
    return true;
  });
  return trace::Trace(failed);
}

// Common body of SetFlag and SetSeen, which differ only in the flag name. A true Value adds the
// flag with "+", a false one removes it with "-".
orvo::Error SetFlagValue(const Context& ctx, const std::string& user, const FlagReq& req,
                         const std::string& flag) {
  auto box = Open(ctx, user);
  if (!box) return trace::Trace(box.error());
  MBox& m = *(*box)->m;
  // The selection must come before UIDSet, because UIDs have a meaning only within one folder.
  if (auto sel = m.SelectFolder(ctx, req.Folder, false); !sel) return trace::Trace(sel.error());
  auto set = UIDSet(ctx, m, req.IDs, req.BatchType);
  if (!set) return trace::Trace(set.error());
  // Nothing chosen counts as success, not as an error.
  if (set->empty()) return {};
  return trace::Trace(StoreFlags(ctx, m, *set, req.Value ? "+" : "-", flag));
}

// A file's content type when it is a media type, else the type of bytes
// of no known kind: the value is written into the part's header.
std::string AttachmentType(const std::string& contentType) {
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, don't turn
  // negative and fall under the 0x20 test. A line break let through here would start a new header
  // line in the part.
  for (unsigned char c : contentType)
    if (c < 0x20 || c == 0x7f) return "application/octet-stream";
  auto mt = rawmessage::ParseMediaType(contentType);
  if (mt.err || mt.type.empty()) return "application/octet-stream";
  // Returns the text as given, parameters included: "text/plain; charset=utf-8" stays whole.
  return contentType;
}

// Reads each upload fully into memory and gives up at the first one that can't be read, so no
// message is built with an attachment missing. SendMail uses the one result for both the queue and
// the copy in Sent, which keeps the two identical.
orvo::Result<std::string> formMessageBytes(const MailboxNewMail& p,
                                           const std::vector<UploadedFile>& files) {
  std::vector<helpers::HTMLMessageAttachment> atts;
  atts.reserve(files.size());
  for (const auto& f : files) {
    auto body = f.ReadAll();
    if (!body) return trace::Failure(body);
    atts.push_back({f.Filename, AttachmentType(f.ContentType), std::move(*body)});
  }
  return helpers::NewHTMLMessageWithAttachments(p.From, p.To, p.Cc, p.Subject, p.HTML, p.Plain,
                                                atts);
}

// Every non-empty From, To and Cc entry is one address.
orvo::Error CheckEntries(const MailboxNewMail& p) {
  // A missing sender passes here so that a draft can be saved without one; SendMail has already
  // refused it in Validate. An empty string inside To or Cc is still refused, because only From
  // has this exception.
  if (!p.From.empty())
    if (auto err = CheckAddressEntry("from", p.From)) return err;
  for (const auto& to : p.To)
    if (auto err = CheckAddressEntry("to", to)) return err;
  for (const auto& cc : p.Cc)
    if (auto err = CheckAddressEntry("cc", cc)) return err;
  return {};
}

// Looks up the user's folder for a kind such as "Sent", "Drafts" or "Trash" and returns its name
// in the modified UTF-7 that folder keys use. A kind without an entry is converted as an empty
// name and not reported here, so the error, if any, comes from the later use of the key.
orvo::Result<std::string> DefaultFolderKey(const Context& ctx, MBox& m, const std::string& kind) {
  auto names = m.Inbox->GetIMAPDefaultFolders(ctx);
  if (!names) return trace::Failure(names);
  auto it = names->find(kind);
  return helpers::ToImap4Utf7(it == names->end() ? std::string() : it->second);
}

orvo::Error copyToDefaultFolder(const Context& ctx, MBox& m, const std::string& folderType,
                                const std::string& messageBytes, const std::string& flags) {
  auto key = DefaultFolderKey(ctx, m, folderType);
  if (!key) return trace::Trace(key.error());
  auto added = m.AppendMessage(ctx, *key, flags, "", messageBytes);
  return added ? orvo::Error() : trace::Trace(added.error());
}

// What the append to Sent would refuse, tested before the message is
// queued: a refusal afterwards would report a failed send of a mail that is
// on its way, and the user would send it again.
orvo::Error CheckSentCopy(const Context& ctx, MBox& m, const std::string& messageBytes) {
  auto key = DefaultFolderKey(ctx, m, "Sent");
  if (!key) return trace::Trace(key.error());
  // Only the success of this call matters; the message count it asks for is not read.
  if (auto st = m.FolderStatus(ctx, *key, {"MESSAGES"}); !st) return trace::Trace(st.error());
  // The setting is in units of 1048576 bytes, so 25 gives 26214400. The cast comes before the
  // multiplication because a setting of 4096 would already overflow 32 bits. A message of exactly
  // the limit passes.
  auto limit = static_cast<std::uint64_t>(settings_v2::S->Srv.MsgSizeLimit.Get()) * 1048576;
  if (messageBytes.size() > limit) return trace::Trace(mail::mbox::ErrImapMsgSizeLimitExceeded);
  auto exceeded = m.IsQuotaExceeded(ctx);
  if (!exceeded) return trace::Trace(exceeded.error());
  if (*exceeded) return trace::Trace(mail::mbox::ErrImapUserQuotaExceeded);
  return {};
}

// Whether the address of the From entry is the user's: the same address,
// or one the user directory gives as the user's.
orvo::Result<bool> SenderIsUser(const Context& ctx, const std::string& address,
                                const std::string& user) {
  // The comparison ignores letter case and spares the directory lookup for the usual sender.
  if (util::ToLower(address) == util::ToLower(user)) return true;
  auto owner = userdb::UserByEmail(ctx, address);
  // A failed lookup is written to the journal and answered with false, so a sender whose owner
  // can't be established is refused and not let through.
  if (!owner) {
    journal::Debug(owner.error());
    return false;
  }
  return *owner == user;
}

// Books a failed login attempt against the ip. Trouble in doing so goes to the journal only, so
// that the caller still returns its own refusal.
void CountFailed(const Context& ctx, const std::string& ip) {
  auto f = engines::auth::MarkAuthFailedAndCloseConn(ctx, ip);
  if (f.err) journal::Debug(f.err);
}

void CollectFolderKeys(const std::vector<types::zarn::MailboxFolder>& folders,
                       const std::string& key, const std::string& sep,
                       std::vector<std::string>& out) {
  for (const auto& f : folders) {
    // Children are collected before their parent, so that DeleteFolder removes the deepest folders
    // first. For "A" with the child "A/B" the result is "A/B", "A".
    if (f.Children) CollectFolderKeys(*f.Children, key, sep, out);
    // The separator belongs to the prefix: with "/" the key "Work" matches "Work/2024" but not its
    // neighbour "Workshop".
    if (f.Key == key || f.Key.starts_with(key + sep)) out.push_back(f.Key);
  }
}

// Selects the folder, or with an empty key reads through the INBOX: the
// store finds a message by its id within the mailbox.
orvo::Error SelectOrInbox(const Context& ctx, MBox& m, const std::string& folderKey) {
  if (folderKey.empty()) {
    m.Selected = m.Inbox;
    return {};
  }
  auto sel = m.SelectFolder(ctx, folderKey, false);
  return sel ? orvo::Error() : trace::Trace(sel.error());
}

// Turns a null client into an error, so callers may use the pointer without a test of their own.
orvo::Result<std::shared_ptr<types::zarn::MailClient>> WebmailClient(const std::string& domain) {
  auto plugin = mailstorage::GetPlugin<mailstorage::MailClientSource>(domain);
  if (!plugin) return trace::Failure(plugin);
  auto client = (*plugin)->GetClient();
  if (!client) return Fail(trace::Error("the mail storage has no webmail client"));
  return client;
}

// Case-sensitive substring test on bytes; an empty part would match any text, which the length
// check in GetContactsAutocomplete rules out.
bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

orvo::Error CheckAddressEntry(std::string_view field, const std::string& entry) {
  auto refuse = [&] {
    return trace::Errorf("invalid {} address: {}", field, util::GoQuote(entry));
  };
  // Control characters are refused before parsing, whatever the parser would make of them: a tab
  // after a valid address is enough. The unsigned type keeps UTF-8 names from being taken for
  // control characters.
  for (unsigned char c : entry)
    if (c < 0x20 || c == 0x7f) return refuse();
  auto a = rawmessage::ParseAddress(entry);
  if (!a || a->Address.empty()) return refuse();
  return {};
}

// The storage is local, so there is no connection to test and the given string is not looked at.
orvo::Error Provider::CheckRemoteConnection(const Context&, const std::string&) { return {}; }

orvo::Error Provider::CopyMails(const Context& ctx, const std::string&, const std::string& user,
                                const CopyMoveReq& req) {
  auto box = Open(ctx, user);
  if (!box) return trace::Trace(box.error());
  MBox& m = *(*box)->m;
  if (auto sel = m.SelectFolder(ctx, req.FromFolder, false); !sel) return trace::Trace(sel.error());
  auto set = UIDSet(ctx, m, req.IDs, req.BatchType);
  if (!set) return trace::Trace(set.error());
  // An id list that matches no message ends as a success without a copy.
  if (set->empty()) return {};
  return trace::Trace(m.Copy(ctx, *set, req.ToFolder, true));
}

orvo::Error Provider::CreateFolder(const Context& ctx, const std::string& domain,
                                   const std::string& user, const std::string& name,
                                   const std::string& rootFolderKey) {
  auto box = Open(ctx, user);
  if (!box) return trace::Trace(box.error());
  MBox& m = *(*box)->m;
  // The shared folder root is compared in its encoded form, since folder keys are encoded too.
  // When the domain has none, both checks below are skipped.
  std::string root = mailstorage::GetSharedFolderRoot(ctx, domain);
  std::string rootKey = helpers::ToImap4Utf7(root);
  std::string converted = helpers::ToImap4Utf7(name);
  std::string sep = settings_v2::S->IMAP.PathSep.Get();
  if (!rootFolderKey.empty() && !rootKey.empty()) {
    // Only the first path component decides: with "/" as separator, "Work/2024" is tested as
    // "Work". This refuses new folders at any depth under the shared root.
    auto first = mail::mbox::SplitPath(rootFolderKey, sep);
    if (!first.empty() && first.front() == rootKey)
      return trace::Errorf("Нельзя создавать подпапки в папке: {}", root);
  }
  // At the top level a folder with the name of the shared root would clash with it; deeper down
  // the same name is allowed.
  if (rootFolderKey.empty() && !rootKey.empty() && converted == rootKey)
    return trace::Error("Нельзя создать папку с таким именем");
  return trace::Trace(m.AddFolder(ctx, rootFolderKey + sep + converted));
}

orvo::Error Provider::DeleteFolder(const Context& ctx, const std::string& domain,
                                   const std::string& user, const std::string& folderKey) {
  auto box = Open(ctx, user);
  if (!box) return trace::Trace(box.error());
  // The subfolders are taken from the folder tree, as the request names only the topmost one.
  auto tree = GetFolders(ctx, domain, user);
  if (!tree) return trace::Trace(tree.error());
  std::vector<std::string> keys;
  CollectFolderKeys(*tree, folderKey, settings_v2::S->IMAP.PathSep.Get(), keys);
  // Stops at the first folder that can't be removed; those removed before it stay removed. A key
  // that is not in the tree leaves the list empty and gives success.
  for (const auto& k : keys)
    if (auto err = (*box)->m->RemoveFolder(ctx, k)) return trace::Trace(err);
  return {};
}

orvo::Result<std::vector<rawmessage::Address>> Provider::GetContactsAutocomplete(
    const Context& ctx, const std::string& domain, const std::string& user, const std::string& q) {
  std::vector<rawmessage::Address> out;
  // The length is counted in bytes: "an" yields an empty answer, while two Cyrillic letters take
  // four bytes in UTF-8 and are searched.
  if (q.size() < 3) return out;
  auto groups = userdb::GetUserGroups(ctx, user);
  if (!groups) return trace::Failure(groups);
  auto plugin = mailstorage::GetPlugin<mailstorage::Books>(domain);
  if (!plugin) return trace::Failure(plugin);
  auto books = (*plugin)->GetSharedBooks(ctx, domain, user, *groups, 0, types::Pagination{});
  if (!books) return trace::Failure(books);
  std::vector<int64_t> ids;
  // The search takes book ids, so the shared books open to the user's groups are listed first and
  // reduced to their ids.
  for (const auto& b : books->Items) ids.push_back(b.Book.Id);
  auto found = (*plugin)->SearchBooksObjects(ctx, domain, ids, q, kSuggestions);
  if (!found) return trace::Failure(found);
  out = std::move(*found);
  // Keeps the cap even if the search returns more than it was asked for.
  if (out.size() > kSuggestions) out.resize(kSuggestions);
  // The directory only fills the places left: after 20 hits from the books, up to 30 are added. It
  // is not read at all when the books gave 50. A person found in both sources is listed twice.
  if (out.size() < kSuggestions) {
    auto gal = userdb::GetGALObjects(ctx, domain);
    if (!gal) return trace::Failure(gal);
    for (const auto& o : *gal) {
      if (out.size() >= kSuggestions) break;
      if (!o) continue;
      if (Contains(o->Email, q) || Contains(o->DisplayName, q))
        out.push_back({o->DisplayName, o->Email});
    }
  }
  return out;
}

// An empty optional inside a successful result means that there are no such settings, which
// differs from an error.
orvo::Result<std::optional<DesktopSettings>> Provider::GetDesktopSettings() {
  return std::optional<DesktopSettings>();
}

orvo::Result<FolderMails> Provider::GetFolderMails(const Context& ctx, const std::string&,
                                                   const std::string& user, const MailsReq& req) {
  auto box = Open(ctx, user);
  if (!box) return trace::Failure(box);
  MBox& m = *(*box)->m;
  if (auto sel = m.SelectFolder(ctx, req.Folder, false); !sel) return trace::Failure(sel);
  auto st = m.FolderStatus(ctx, req.Folder, {"MESSAGES", "UNSEEN"});
  if (!st) return trace::Failure(st);
  FolderMails out;
  // An empty folder skips the query and answers with the default FolderMails.
  if (st->Exists == 0) return out;
  auto page =
      m.ZarnGetMails(ctx, req.Filter.FilterStatus, req.Filter.Search, req.Sort, req.Pagination);
  if (!page) return trace::Failure(page);
  out.Mails.reserve(page->mails.size());
  for (const auto& p : page->mails)
    if (p) out.Mails.push_back(*p);
  out.Total = page->count;
  // Unseen comes from the folder status and so does not depend on the filter or search, whereas
  // Total comes from the query.
  out.Unseen = st->Unseen;
  return out;
}

orvo::Result<std::vector<types::zarn::MailboxFolder>> Provider::GetFolders(
    const Context& ctx, const std::string& domain, const std::string& user) {
  auto client = WebmailClient(domain);
  if (!client) return trace::Failure(client);
  auto mailbox = (*client)->GetMailbox(ctx, domain, user);
  if (!mailbox) return trace::Failure(mailbox);
  auto folders = (*mailbox)->GetFolders(ctx);
  if (!folders) return trace::Failure(folders);
  return folders;
}

orvo::Result<types::zarn::MailboxMailContent> Provider::GetMail(const Context& ctx,
                                                                const std::string&,
                                                                const std::string& user, int64_t id,
                                                                const std::string& folderKey) {
  auto box = Open(ctx, user);
  if (!box) return trace::Failure(box);
  MBox& m = *(*box)->m;
  if (auto err = SelectOrInbox(ctx, m, folderKey)) return Fail(err);
  auto mail = m.ZarnGetMail(ctx, id);
  if (!mail) return trace::Failure(mail);
  // A successful call can still yield no mail. This test must stay ahead of the dereference below.
  if (!*mail) return Fail(trace::Errorf("message {} not found", id));
  return **mail;
}

orvo::Result<Attachment> Provider::GetMailAttachment(const Context& ctx, const std::string&,
                                                     const std::string& user, int64_t messageID,
                                                     const std::vector<int>& section,
                                                     const std::string& folderKey) {
  auto box = Open(ctx, user);
  if (!box) return trace::Failure(box);
  MBox& m = *(*box)->m;
  if (auto err = SelectOrInbox(ctx, m, folderKey)) return Fail(err);
  // The section numbers choose the part within the message; the data is moved out of the result to
  // spare a copy of a large attachment.
  auto a = m.ZarnGetMailAttachment(ctx, messageID, section);
  if (!a) return trace::Failure(a);
  return Attachment{std::move(a->data), std::move(a->contentType),
                    std::move(a->contentDisposition)};
}

orvo::Result<std::optional<DesktopAuthData>> Provider::GetSecretAuthData() {
  return std::optional<DesktopAuthData>();
}

// Accepts the data and drops it, in keeping with GetSecretAuthData, which has none to give.
orvo::Error Provider::SetSecretAuthData(const DesktopAuthData&) { return {}; }

orvo::Result<ServerSettings> Provider::GetServerSettings(const Context&, const std::string&) {
  ServerSettings s;
  s.WebInboxCn = settings_v2::S->Web.InboxCn.Get();
  s.MsgSizeLimit = settings_v2::S->Srv.MsgSizeLimit.Get();
  // The lambda returns the version by value, so no reference into the configuration leaves Read.
  s.Version = config::Cfg.Read([](const config::systemConfig& c) { return c.Version; });
  return s;
}

orvo::Result<types::zarn::UserSettings> Provider::GetUserSettings(const Context& ctx,
                                                                  const std::string& domain,
                                                                  const std::string& user) {
  auto client = WebmailClient(domain);
  if (!client) return trace::Failure(client);
  auto s = (*client)->GetUserSettings(ctx, domain, user);
  if (!s) return trace::Failure(s);
  return s;
}

orvo::Error Provider::SetUserSettings(const Context& ctx, const std::string& domain,
                                      const std::string& user,
                                      const types::zarn::UserSettings& settings) {
  auto client = WebmailClient(domain);
  if (!client) return trace::Trace(client.error());
  return trace::Trace((*client)->SetUserSettings(ctx, domain, user, settings));
}

orvo::Result<types::AuthSession> Provider::Login(const Context& ctx, const std::string& username,
                                                 const std::string& password, const std::string& ip,
                                                 const std::string& fingerprint) {
  // Tested first, so that a missing database gives its own error and not a failed authentication.
  if (!settingsdb::Settings.load()) return trace::Failure(ErrSettingsIsNil);
  auto s = webauth::WebAuthHelper(ctx, username, password, fingerprint, false, ip);
  if (!s) return trace::Failure(s);
  return s;
}

orvo::Error Provider::Logout(const Context& ctx, const std::string& refreshToken) {
  // The outcome is ignored: an unknown or already ended session also counts as logged out, and
  // without a database there is none to end.
  if (settingsdb::Settings.load()) std::ignore = settingsdb::TakeAuthSession(ctx, refreshToken);
  return {};
}

RefreshResult Provider::Refresh(const Context& ctx, const std::string& refreshToken,
                                const std::string& ip, const std::string& fingerprint) {
  // This is the call with which Logout ends a session, so the token is used up even if a check
  // below refuses it. The password that comes with the session is needed for the new login.
  auto [session, password] = settingsdb::TakeAuthSession(ctx, refreshToken);
  // Each refusal counts as a failed attempt of the ip and returns the same error; what went wrong
  // is told only in the separate reason.
  auto refuse = [&](std::string reason) {
    CountFailed(ctx, ip);
    return RefreshResult{std::nullopt, trace::Trace(webauth::ErrAuthorizationFailed),
                         std::move(reason)};
  };
  // Has to be the first check, as the following ones dereference the session.
  if (!session) return refuse("session not found");
  if (session->Fingerprint != fingerprint) return refuse("fingerprint mismatch");
  if (session->ExpiresIn < system_clock::now()) return refuse("session expired");
  // Makes a new session by a full login with the stored credentials, so a password changed in the
  // meantime is noticed here. The administrator flag is carried over from the old session, where
  // Login passes false.
  auto fresh = webauth::WebAuthHelper(ctx, session->Email, password, fingerprint, session->IsAdmin,
                                      session->IP);
  if (!fresh)
    return RefreshResult{std::nullopt, trace::Trace(fresh.error()), "webauth helper failed"};
  return RefreshResult{std::move(*fresh), {}, {}};
}

// Copies, marks as deleted and expunges. With skipCopy the first step is left out, which makes it
// the final deletion used by SetDelete.
orvo::Error Provider::MoveMails(const Context& ctx, const std::string&, const std::string& user,
                                const CopyMoveReq& req, bool skipCopy) {
  // A move onto itself would only replace the messages by copies, so it ends before the mailbox is
  // opened. With skipCopy equal folders are expected and must go on.
  if (req.FromFolder == req.ToFolder && !skipCopy) return {};
  auto box = Open(ctx, user);
  if (!box) return trace::Trace(box.error());
  MBox& m = *(*box)->m;
  if (auto sel = m.SelectFolder(ctx, req.FromFolder, false); !sel) return trace::Trace(sel.error());
  // Applies to final deletion as well, because it does not depend on skipCopy.
  if (m.Selected && m.Selected->IsRecovery()) return trace::Trace(ErrMoveFromRecovery);
  auto set = UIDSet(ctx, m, req.IDs, req.BatchType);
  if (!set) return trace::Trace(set.error());
  if (set->empty()) return {};
  // The copy must succeed before anything is marked: if it fails, the originals are still
  // untouched in their folder.
  if (!skipCopy)
    if (auto err = m.Copy(ctx, *set, req.ToFolder, true)) return trace::Trace(err);
  if (auto err = StoreFlags(ctx, m, *set, "+", "\\Deleted")) return trace::Trace(err);
  auto gone = m.ExpungeMessages(ctx);
  return gone ? orvo::Error() : trace::Trace(gone.error());
}

orvo::Error Provider::SaveDraft(const Context& ctx, const std::string&, const std::string& user,
                                const MailboxNewMail& payload,
                                const std::vector<UploadedFile>& files) {
  // Validate is not called, so a draft may lack sender, recipients or subject. Entries that are
  // filled in must still be proper addresses.
  if (auto err = CheckEntries(payload)) return err;
  auto bytes = formMessageBytes(payload, files);
  if (!bytes) return trace::Trace(bytes.error());
  auto box = Open(ctx, user);
  if (!box) return trace::Trace(box.error());
  return trace::Trace(copyToDefaultFolder(ctx, *(*box)->m, "Drafts", *bytes, draftFlags));
}

orvo::Error Provider::SendMail(const Context& ctx, const std::string&, const std::string& user,
                               const MailboxNewMail& payload,
                               const std::vector<UploadedFile>& files) {
  // The order matters from here to the end: all that can be refused is tested before
  // ProcessAndSendMessage, since nothing after that call can take the mail back.
  if (auto err = payload.Validate()) return trace::Trace(err);
  if (auto err = CheckEntries(payload)) return err;
  // The envelope sender and the sender check take the bare address of the
  // From entry ("Name <address>" names the same sender).
  auto from = rawmessage::ParseAddress(payload.From);
  if (!from) return trace::Trace(from.error());
  auto own = SenderIsUser(ctx, from->Address, user);
  if (!own) return trace::Trace(own.error());
  if (!*own)
    return trace::Errorf("the sender {} is not the logged-in user", util::GoQuote(payload.From));
  auto bytes = formMessageBytes(payload, files);
  if (!bytes) return trace::Trace(bytes.error());
  auto box = Open(ctx, user);
  if (!box) return trace::Trace(box.error());
  MBox& m = *(*box)->m;
  // Uses the same mailbox view and the same bytes as the append at the end, so size, quota and
  // folder are tested for exactly that copy.
  if (auto err = CheckSentCopy(ctx, m, *bytes)) return trace::Trace(err);

  auto body = std::make_shared<types::Payload>();
  if (auto err = body->WriteAll(*bytes)) return trace::Trace(err);
  // A set, so that an address listed in both To and Cc receives the mail once. It holds bare
  // addresses without the display names.
  helpers::sets::Set<std::string> rcpts;
  for (const auto& list : {&payload.To, &payload.Cc})
    for (const auto& entry : *list) {
      auto a = rawmessage::ParseAddress(entry);
      if (!a) return trace::Trace(a.error());
      rcpts.Add(a->Address);
    }
  auto msg = mail::queue::message::NewMessage(
      body, "127.0.0.1", settings_v2::S->Srv.ServerName.Get(), from->Address, false, rcpts, {});
  if (!msg) return trace::Trace(msg.error());
  if (auto err = mail::extensions::rules::outgoing_rules::ProcessAndSendMessage(ctx, **msg))
    return trace::Trace(err);
  // The mail is already handed over at this point, so the error says so, to keep the user from
  // sending it again.
  if (auto err = copyToDefaultFolder(ctx, m, "Sent", *bytes, "\\Seen"))
    return trace::Errorf("the mail was sent, but its copy was not saved to Sent: {}",
                         trace::UnTrace(err).Text());
  return {};
}

orvo::Error Provider::SetDelete(const Context& ctx, const std::string& domain,
                                const std::string& user, const DeleteReq& req) {
  std::string trashKey;
  {
    // The inner block closes this view before MoveMails opens its own for the same user.
    auto box = Open(ctx, user);
    if (!box) return trace::Trace(box.error());
    auto key = DefaultFolderKey(ctx, *(*box)->m, "Trash");
    if (!key) return trace::Trace(key.error());
    trashKey = *key;
  }
  // Deleting from Trash has to be final: otherwise source and target would be equal and MoveMails
  // would return without doing anything. From "INBOX" with TrueDelete unset the messages go to
  // Trash instead.
  bool forGood = req.Flag.Folder == trashKey ? true : req.TrueDelete;
  CopyMoveReq move{req.Flag.IDs, req.Flag.Folder, trashKey, req.Flag.BatchType};
  return trace::Trace(MoveMails(ctx, domain, user, move, forGood));
}

orvo::Error Provider::SetDesktopSettings(const DesktopSettings&) { return {}; }

orvo::Error Provider::SetFlag(const Context& ctx, const std::string&, const std::string& user,
                              const FlagReq& req) {
  return trace::Trace(SetFlagValue(ctx, user, req, "\\Flagged"));
}

orvo::Error Provider::SetSeen(const Context& ctx, const std::string&, const std::string& user,
                              const FlagReq& req) {
  return trace::Trace(SetFlagValue(ctx, user, req, "\\Seen"));
}

orvo::Result<std::string> Provider::TestMailboxInfo(const Context& ctx, const std::string&,
                                                    const std::string& user) {
  // The plugin is chosen by the domain within the user's address; the domain argument is not used.
  auto parts = util::tools::SplitEmail(user);
  auto plugin = mailstorage::GetPlugin<mailstorage::Registry>(parts.Domain);
  if (!plugin) return trace::Failure(plugin);
  auto info = (*plugin)->GetMboxInfo(ctx, parts.Domain, user);
  if (!info) return trace::Failure(info);
  // The size is shown in units of 1048576 bytes with two decimals: 1572864 bytes give "1.50 MB".
  return fmt::format("У {} сейчас {} писем (занято {})", user, info->Messages,
                     fmt::format("{:.2f} MB", double(info->Bytes) / 1048576.0));
}

}  // namespace orvo::engines::zarn::providers::direct
