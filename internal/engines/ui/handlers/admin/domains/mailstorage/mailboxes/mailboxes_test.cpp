/*
 * Checks the text form of a mailbox's sizes and quota use, and the exact spellings that turn the
 * archive flag on.
 */
#include "internal/engines/ui/handlers/admin/domains/mailstorage/mailboxes/mailboxes.h"

#include <gtest/gtest.h>

namespace orvo::engines::ui::handlers::admin::domains::mailstorage::mailboxes {
namespace {

TEST(MailboxFigures, SizesQuotaAndUse) {
  // Use is size over quota: 5767168 bytes are 5.50 MB, 55% of 10 MB. It may pass 100%, a zero
  // quota gives 0%, and the recovery size is not counted in, or the third row would read 15%.
  struct {
    std::int64_t bytes, recovery, quota;
    const char *size, *quotaText, *used, *recoveryText;
  } cases[] = {
      {0, 0, 0, "0.00 MB", "0 MB", "0%", "0.00 MB"},
      {1048576, 0, 0, "1.00 MB", "0 MB", "0%", "0.00 MB"},
      {1048576, 524288, 10, "1.00 MB", "10 MB", "10%", "0.50 MB"},
      {5767168, 0, 10, "5.50 MB", "10 MB", "55%", "0.00 MB"},
      {31457280, 0, 10, "30.00 MB", "10 MB", "300%", "0.00 MB"},
      {1000, 0, 51200, "0.00 MB", "51200 MB", "0%", "0.00 MB"},
  };
  for (const auto& c : cases) {
    auto f = FormatFigures(c.bytes, c.recovery, c.quota);
    EXPECT_EQ(f.Size, c.size);
    EXPECT_EQ(f.Quota, c.quotaText);
    EXPECT_EQ(f.QuotaUsed, c.used);
    EXPECT_EQ(f.RecoverySize, c.recoveryText);
  }
}

TEST(MailboxFigures, ArchiveFlagSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseArchive(t)) << t;
  // Matching is exact: mixed case or a leading space is not read as true.
  for (const char* f : {"0", "f", "false", "yes", "on", "TrUe", "", " true"})
    EXPECT_FALSE(ParseArchive(f)) << f;
}

}  // namespace
}  // namespace orvo::engines::ui::handlers::admin::domains::mailstorage::mailboxes
