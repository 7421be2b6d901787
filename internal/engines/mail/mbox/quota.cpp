// The quota figures of a mailbox, in KiB. They are read fresh on every call
// and reserve nothing.
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/mbox/mbox.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/types/mailbox_usage.h"

namespace orvo::engines::mail::mbox {

namespace trace = common::trace;
namespace mailstorage = plugins::mailstorage;

// A quota of zero or less means no limit and gives the empty level, which also keeps the division
// from a zero divisor. The percent is rounded down before it meets the threshold: 921 of 1024 KiB
// is 92100 / 1024 = 89, so a threshold of 90 is not yet reached. Usage above the quota gives more
// than 100.
QuotaLevel QuotaPercent(std::int64_t quota, std::int64_t usage, std::int64_t threshold) {
  if (quota <= 0) return {};
  std::int64_t percent = usage * 100 / quota;
  return {percent >= threshold, percent};
}

// The callers below take a result of zero or less as no limit and then skip reading the usage.
orvo::Result<std::int64_t> MBox::GetQuota(const common::Context& ctx) {
  auto q = plugins::userdb::GetUserQuota(ctx, Dom, email, true);
  if (!q) return trace::Failure(q);
  return q;
}

orvo::Result<std::int64_t> MBox::GetQuotaThreshold(const common::Context& ctx) {
  auto p = mailstorage::GetPlugin<mailstorage::Folders>(Dom);
  if (!p) return trace::Failure(p);
  auto t = (*p)->GetQuotaThreshold(ctx, Dom);
  if (!t) return trace::Failure(t);
  return t;
}

// Gives the raised limit as a whole, not the extra alone. The extra is scaled by 1024 to match the
// KiB of the quota: 1024 KiB and an extra of 10 make 1024 + 10240 = 11264.
orvo::Result<std::int64_t> MBox::getTrashAdditionalQuota(const common::Context& ctx) {
  auto q = GetQuota(ctx);
  if (!q) return Fail(q.error());
  auto p = mailstorage::GetPlugin<mailstorage::StorageSettings>(Dom);
  if (!p) return trace::Failure(p);
  auto extra = (*p)->GetTrashAdditionalQuota(Dom);
  if (!extra) return trace::Failure(extra);
  return *q + *extra * 1024;
}

// Bytes are summed first and divided once, so only the remainder of the total is lost. Folders of
// 500 KiB + 700 and 420 KiB + 400 bytes give 921; dividing each one would give 920.
orvo::Result<std::int64_t> MBox::MbUsage(const common::Context& ctx) {
  // The same sum in one statement where the INBOX object can give it so:
  // an append with a quota read the usage folder by folder before.
  if (auto* own = dynamic_cast<types::ImapMailboxUsage*>(Inbox.get())) {
    auto bytes = own->OwnUsage(ctx);
    if (!bytes) return trace::Failure(bytes);
    return *bytes / 1024;
  }
  auto inbox = Inbox->GetUsage(ctx);
  if (!inbox) return trace::Failure(inbox);
  std::int64_t usage = *inbox;
  auto all = Inbox->ListFolders(ctx);
  if (!all) return trace::Failure(all);
  for (const auto& name : *all) {
    auto f = Inbox->GetFolder(ctx, name);
    if (!f) return trace::Failure(f);
    auto n = (*f)->GetUsage(ctx);
    if (!n) {
      // The folder is closed on this path too, and a close error is dropped so that the caller
      // gets the usage error.
      std::ignore = (*f)->Close(ctx);
      return trace::Failure(n);
    }
    // Shared folders belong to nobody's quota.
    if (!(*f)->Shared()) usage += *n;
    if (auto err = (*f)->Close(ctx)) return trace::Failure(err);
  }
  return usage / 1024;
}

// Usage equal to the quota already counts as exceeded.
orvo::Result<bool> MBox::IsQuotaExceeded(const common::Context& ctx) {
  auto quota = GetQuota(ctx);
  if (!quota) return Fail(quota.error());
  if (*quota <= 0) return false;
  auto usage = MbUsage(ctx);
  if (!usage) return Fail(usage.error());
  return *usage >= *quota;
}

orvo::Result<QuotaLevel> MBox::IsQuotaThresholdReached(const common::Context& ctx) {
  auto quota = GetQuota(ctx);
  if (!quota) return Fail(quota.error());
  if (*quota <= 0) return QuotaLevel{};
  auto usage = MbUsage(ctx);
  if (!usage) return Fail(usage.error());
  auto threshold = GetQuotaThreshold(ctx);
  if (!threshold) return Fail(threshold.error());
  return QuotaPercent(*quota, *usage, *threshold);
}

// Answers both questions from one reading of quota and usage, so the two parts fit each other.
// They can differ: 922 of 1024 KiB reaches a threshold of 90 but is not exceeded.
orvo::Result<MBox::QuotaState> MBox::QuotaStatus(const common::Context& ctx) {
  auto quota = GetQuota(ctx);
  if (!quota) return Fail(quota.error());
  if (*quota <= 0) return QuotaState{};
  auto usage = MbUsage(ctx);
  if (!usage) return Fail(usage.error());
  auto threshold = GetQuotaThreshold(ctx);
  if (!threshold) return Fail(threshold.error());
  return QuotaState{QuotaPercent(*quota, *usage, *threshold), *usage >= *quota};
}

}  // namespace orvo::engines::mail::mbox
