// Appending, copying and expunging messages, and the webmail's reads of
// the selected folder.
#include <fmt/format.h>

#include <array>
#include <charconv>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/settings_v2/settings.h"
#include "internal/types/folder_open.h"

namespace orvo::engines::mail::mbox {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
using Clock = std::chrono::system_clock;

const orvo::Error ErrImapSyntaxError = orvo::NewError("syntax error");
const orvo::Error ErrImapMailboxSameFolder = orvo::NewError("same folder");
const orvo::Error ErrImapMailboxOsError = orvo::NewError("mailbox. os error");
// AppendMessage and Copy compare the storage's error text with this one to recognise a quota
// refusal, so the wording must stay equal to the storage's.
const orvo::Error ErrImapUserQuotaExceeded = orvo::NewError("user quota exceeded");
const orvo::Error ErrImapMsgSizeLimitExceeded = orvo::NewError("message size limit exceeded");
const orvo::Error ErrNoFolderSelected = orvo::NewError("no folder selected");

namespace {

// Reads n digits (n2 > n: up to n2) at the front of s into v.
bool Digits(std::string_view& s, size_t n, size_t n2, int& v) {
  // Takes as many digits as it can up to n2 and leaves the rest in s: from "17-Jul" with 1 and 2
  // it reads 17 and leaves "-Jul". With fewer than n digits neither s nor v changes. The callers
  // ask for four digits at most, so the number fits an int.
  size_t len = 0;
  while (len < n2 && len < s.size() && s[len] >= '0' && s[len] <= '9') ++len;
  if (len < n) return false;
  std::from_chars(s.data(), s.data() + len, v);
  s.remove_prefix(len);
  return true;
}

// Removes the character only when it matches, so calls can be chained with || and stop at the
// first mismatch.
bool Take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// The IMAP date-time of APPEND, "_2-Jan-2006 15:04:05 -0700".
std::optional<Clock::time_point> ParseDateTime(std::string_view s) {
  // Lower case, because the input is lowered before the search; the position in the array plus one
  // is the month number, so "jul" at 6 gives 7.
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  int day = 0, year = 0, hour = 0, min = 0, sec = 0, zh = 0, zm = 0;
  // A one-digit day may be padded with a space, as in " 2-Jan-2006".
  if (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (!Digits(s, 1, 2, day) || !Take(s, '-') || s.size() < 3) return std::nullopt;
  auto it = std::find(kMonths.begin(), kMonths.end(), util::ToLower(std::string(s.substr(0, 3))));
  if (it == kMonths.end()) return std::nullopt;
  s.remove_prefix(3);
  // The year needs exactly four digits and the hour may have one or two. The sign of the zone is
  // only checked here and stays in s for the next step.
  if (!Take(s, '-') || !Digits(s, 4, 4, year) || !Take(s, ' ') || !Digits(s, 1, 2, hour) ||
      !Take(s, ':') || !Digits(s, 2, 2, min) || !Take(s, ':') || !Digits(s, 2, 2, sec) ||
      !Take(s, ' ') || s.empty() || (s.front() != '+' && s.front() != '-'))
    return std::nullopt;
  int sign = s.front() == '-' ? -1 : 1;
  s.remove_prefix(1);
  // Anything left after the zone refuses the whole date.
  if (!Digits(s, 2, 2, zh) || !Digits(s, 2, 2, zm) || !s.empty()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year),
                     month(static_cast<unsigned>(it - kMonths.begin()) + 1),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the month does not have, such as 30 February or day 0. A seconds value of 60
  // is refused as well.
  if (!ymd.ok() || hour > 23 || min > 59 || sec > 59 || zh > 24 || zm > 59) return std::nullopt;
  auto local = sys_days(ymd) + hours(hour) + minutes(min) + seconds(sec);
  // The zone tells how far local time is ahead of UTC, so it is subtracted: 10:00:00 +0530 gives
  // 04:30:00 UTC, and 10:00:00 -0700 gives 17:00:00 UTC.
  return Clock::time_point(local - sign * (hours(zh) + minutes(zm)));
}

// One leading backslash is allowed and taken off; a second one is refused by the character set
// below, and a backslash alone is refused as empty. A space is not tested, since the caller has
// already split the list at spaces. Bytes from 0x80 up pass.
bool ValidFlagName(std::string_view f) {
  if (f.starts_with('\\')) f.remove_prefix(1);
  if (f.empty()) return false;
  for (unsigned char c : f)
    if (c < 0x20 || c == 0x7f ||
        std::string_view("(){%*\"\\]").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

// Leading, trailing and doubled spaces give empty pieces, which are dropped; repeated flags are
// kept. It does not check the names, so ValidFlags has to run first.
std::vector<std::string> FlagNames(const std::string& setFlags) {
  std::vector<std::string> out;
  for (auto& f : SplitPath(setFlags, " "))
    if (!f.empty()) out.push_back(std::move(f));
  return out;
}

}  // namespace

// Splits and skips in the same way as FlagNames, so both see the same names. An empty list is
// valid.
bool ValidFlags(std::string_view setFlags) {
  for (const auto& f : SplitPath(std::string(setFlags), " "))
    if (!f.empty() && !ValidFlagName(f)) return false;
  return true;
}

// Gives back a shared pointer, so the caller's copy keeps the folder object alive for the whole
// operation even if Selected changes.
orvo::Result<std::shared_ptr<types::ImapFolder>> MBox::selected() const {
  if (!Selected) return trace::Failure(ErrNoFolderSelected);
  return Selected;
}

orvo::Result<std::string> MBox::checkTarget(const common::Context& ctx, const std::string& folder) {
  // Normalising comes first, so the root comparison below also catches the root written with extra
  // separators at its ends. Callers must go on with the returned name, not the one they passed in.
  std::string name = NormalizeFolderName(folder);
  if (auto err = checkName(name)) return Fail(err);
  std::string root = sharedRoot(ctx);
  // Only the root itself is refused; folders below it pass. An empty root means the domain has
  // none, and the test is skipped.
  if (!root.empty() && name == root) return trace::Failure(ErrImapMailboxSharedFolderRoot);
  return name;
}

orvo::Result<std::shared_ptr<types::ImapFolder>> MBox::openTarget(const common::Context& ctx,
                                                                  const std::string& name) {
  // The mailbox's own object is handed out here, not a new one, so the caller must not close it;
  // TargetCloser makes that distinction.
  if (name == "INBOX") return Inbox;
  auto f = Inbox->GetFolder(ctx, name);
  if (!f) return trace::Failure(f);
  return f;
}

orvo::Result<std::shared_ptr<types::ImapFolder>> MBox::openExisting(const common::Context& ctx,
                                                                    const std::string& name) {
  // An optional interface of the INBOX object. Without it, the existence test and the opening are
  // two separate steps, and the folder may vanish between them.
  auto* opening = dynamic_cast<types::ImapFolderOpening*>(Inbox.get());
  if (!opening) {
    if (auto err = exists(ctx, name)) return Fail(err);
    return openTarget(ctx, name);
  }
  if (name == "INBOX") {
    // INBOX needs no opening, but the storage is still asked, so its error is reported before the
    // object is used.
    if (auto err = opening->Registered(ctx)) return Fail(trace::Trace(err));
    return Inbox;
  }
  auto f = opening->OpenListed(ctx, name);
  if (!f) return trace::Failure(f);
  // A successful result can hold a null pointer, which stands for a name that is not listed.
  // Turning it into an error here lets callers use the folder without a null test.
  if (!*f) return trace::Failure(ErrImapMailboxNameDoesNotExists);
  return f;
}

MBox::TargetCloser::~TargetCloser() {
  // The object for INBOX belongs to the mailbox and stays open. The closer holds references to the
  // mailbox and the context, so both must outlive it; f must not be null, which is why it is
  // created only after a successful open.
  if (f == m.Inbox) return;
  if (auto err = f->Close(ctx)) journal::Debug(trace::Trace(err));
}

orvo::Result<std::optional<types::ImapMboxInfo>> MBox::AppendMessage(const common::Context& ctx,
                                                                     const std::string& folder,
                                                                     const std::string& setFlags,
                                                                     const std::string& date,
                                                                     const std::string& message) {
  auto name = checkTarget(ctx, folder);
  if (!name) return Fail(name.error());
  // The setting counts in units of 1048576 bytes: 25 gives 26214400, and a message of exactly that
  // size is still accepted. The cast comes before the multiplication, so the product is computed
  // in 64 bits.
  auto limit = static_cast<std::uint64_t>(settings_v2::S->Srv.MsgSizeLimit.Get()) * 1048576;
  if (message.size() > limit) return trace::Failure(ErrImapMsgSizeLimitExceeded);
  // The existence test and the opening of the target together: opening an
  // existing folder changes nothing, so it may come before the quota test.
  auto target = openExisting(ctx, *name);
  if (!target) return Fail(target.error());
  // From here on every return closes the target, unless it is the INBOX object.
  TargetCloser closer{*this, ctx, *target};
  // IsQuotaExceeded, keeping the quota for the store's own test.
  auto quota = GetQuota(ctx);
  if (!quota) return trace::Failure(quota);
  // With a quota of 0 or less there is no limit, and the usage need not be added up.
  if (*quota > 0) {
    auto usage = MbUsage(ctx);
    if (!usage) return trace::Failure(usage);
    // A usage equal to the quota counts as full. The size of the new message is not part of this
    // test: at 999 of 1000 KiB it passes, whatever the message's length.
    if (*usage >= *quota) return trace::Failure(ErrImapUserQuotaExceeded);
  }

  // Flags and date are checked before the storage is asked for a new message, so a syntax error
  // leaves nothing behind to remove.
  if (!ValidFlags(setFlags)) {
    journal::Debug(fmt::format("APPEND: not a flag list {}", util::GoQuote(setFlags)));
    return trace::Failure(ErrImapSyntaxError);
  }
  auto flags = FlagNames(setFlags);
  // Without a date the message gets the time of the append; a date that is given but cannot be
  // read is an error and does not fall back to it.
  Clock::time_point when = Clock::now();
  if (!date.empty()) {
    auto parsed = ParseDateTime(date);
    if (!parsed) {
      journal::Debug(fmt::format("APPEND: cannot read the date {}", util::GoQuote(date)));
      return trace::Failure(ErrImapSyntaxError);
    }
    when = *parsed;
  }

  auto rw = (*target)->GetReaderWriterForNewMessage(ctx);
  if (!rw) {
    journal::Debug(trace::Trace(rw.error()));
    return trace::Failure(ErrImapMailboxOsError);
  }
  if (auto wrote = (*rw)->Write(message); wrote.err) {
    journal::Debug(trace::Trace(wrote.err));
    return trace::Failure(ErrImapMailboxOsError);
  }
  (*rw)->SetFlags(std::move(flags));
  // Appends running at once passed the test above together: the store tests
  // again, one append of the mailbox at a time.
  if (*quota > 0) (*rw)->Params()[types::kAppendQuotaKiB] = static_cast<std::int64_t>(*quota);
  // The message was not added, so what was written for it is destroyed first. If that fails too,
  // its error is returned in place of the storage's, which is then only in the debug log.
  if (auto added = (*target)->AddMsg(ctx, *rw, when); !added) {
    journal::Debug(trace::Trace(added.error()));
    if (auto err = (*rw)->Destroy()) return trace::Failure(err);
    // The storage refuses with its own errors of the same texts: the quota,
    // and a folder renamed or removed by another session since the
    // existence test.
    const std::string refused = trace::UnTrace(added.error()).Text();
    if (refused == ErrImapUserQuotaExceeded.Text()) return trace::Failure(ErrImapUserQuotaExceeded);
    if (refused == ErrImapMailboxNameDoesNotExists.Text())
      return trace::Failure(ErrImapMailboxNameDoesNotExists);
    return trace::Failure(ErrImapSyntaxError);
  }
  if (auto err = (*rw)->Close()) {
    journal::Debug(trace::Trace(err));
    return trace::Failure(err);
  }
  // Compared by name, because the target may be a second object for the folder that is selected. A
  // different folder gives a successful but empty result, which tells the caller that there are no
  // new counters to report.
  if (Selected && Selected->GetName() == (*target)->GetName()) {
    auto info = getInfo(ctx, false);
    if (!info) return Fail(info.error());
    return std::optional<types::ImapMboxInfo>(*info);
  }
  return std::optional<types::ImapMboxInfo>();
}

orvo::Error MBox::Copy(const common::Context& ctx, const std::string& msgSet,
                       const std::string& folder, bool uid) {
  auto from = selected();
  if (!from) return from.error();
  auto name = checkTarget(ctx, folder);
  if (!name) return name.error();
  auto target = openExisting(ctx, *name);
  if (!target) return target.error();
  TargetCloser closer{*this, ctx, *target};
  // Again compared by name, since two objects may stand for one folder. The closer already exists,
  // so this return closes the target as well.
  if ((*from)->GetName() == (*target)->GetName()) return trace::Trace(ErrImapMailboxSameFolder);

  // No limit is decided here: the quota, the usage and the extra allowance for Trash are only
  // collected, and CopyTo is given all three. A figure that cannot be read stops the copy before
  // it starts.
  auto quota = GetQuota(ctx);
  if (!quota) return quota.error();
  auto usage = MbUsage(ctx);
  if (!usage) return usage.error();
  auto trash = getTrashAdditionalQuota(ctx);
  if (!trash) return trash.error();
  // A quota refusal is wrapped around this layer's own error, so callers can recognise it while
  // the storage's text is kept. Other errors are passed on with a trace.
  auto err = (*from)->CopyTo(ctx, msgSet, static_cast<int>(*quota), static_cast<int>(*usage),
                             static_cast<int>(*trash), *target, uid);
  // The storage refuses with its own error of the same text; callers know
  // the layer's.
  if (err && trace::UnTrace(err).Text() == ErrImapUserQuotaExceeded.Text())
    return trace::Errorf("{}: {}", trace::W(ErrImapUserQuotaExceeded), err.Text());
  return trace::Trace(err);
}

orvo::Result<std::vector<std::uint64_t>> MBox::ExpungeMessages(const common::Context& ctx) {
  auto from = selected();
  if (!from) return Fail(from.error());
  // The numbers come from the folder as it removes the messages and are passed on unchanged, in
  // its order.
  auto nums = (*from)->ExpungeReturnNums(ctx);
  if (!nums) return trace::Failure(nums);
  return nums;
}

// This and the three reads below work on the selected folder, so SelectFolder or ExamineFolder has
// to come first. Without a selection they fail before reaching the storage; otherwise the folder's
// own result or error is returned as it is.
orvo::Result<types::ImapFolder::MailsPage> MBox::ZarnGetMails(
    const common::Context& ctx, const std::string& filterStatus, const std::string& search,
    const types::zarn::MailboxSort& sort, const types::zarn::MailboxPagination& pagination) {
  auto from = selected();
  if (!from) return Fail(from.error());
  return (*from)->ZarnGetMails(ctx, filterStatus, search, sort, pagination);
}

orvo::Result<std::shared_ptr<types::zarn::MailboxMailContent>> MBox::ZarnGetMail(
    const common::Context& ctx, std::int64_t id) {
  auto from = selected();
  if (!from) return Fail(from.error());
  return (*from)->ZarnGetMail(ctx, id);
}

// The ids and batchType are not checked here; the folder object has to deal with an empty list or
// an unknown type.
orvo::Result<std::vector<std::int64_t>> MBox::ZarnFindMessagesUIds(
    const common::Context& ctx, const std::vector<std::int64_t>& ids,
    const std::string& batchType) {
  auto from = selected();
  if (!from) return Fail(from.error());
  return (*from)->ZarnFindMessagesUIds(ctx, ids, batchType);
}

// The section path goes to the folder unchecked, just like the message id.
orvo::Result<types::ImapFolder::Attachment> MBox::ZarnGetMailAttachment(
    const common::Context& ctx, std::int64_t messageID, const std::vector<int>& section) {
  auto from = selected();
  if (!from) return Fail(from.error());
  return (*from)->ZarnGetMailAttachment(ctx, messageID, section);
}

}  // namespace orvo::engines::mail::mbox
