// Test support of the iterators: a folder view over a real mailbox folder
// and appends through the message store's own append.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"
#include "internal/plugins/mailstorage/pgsql2/ifaces/mbox.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::iterators::testing {

// The text of one of the mailbox steps (a file of the per-mailbox
// migrations) for the prefix, to run it on a mailbox made by all of them.
inline std::string MailboxStep(const std::string& prefix, const std::string& file) {
  std::ifstream in(ORVO_SOURCE_DIR "/internal/plugins/mailstorage/pgsql2/migrate/migrations/per_user/" +
                   file);
  std::stringstream text;
  text << in.rdbuf();
  std::string sql = text.str();
  for (std::size_t at; (at = sql.find("{{.prefix}}")) != std::string::npos;)
    sql.replace(at, 11, prefix);
  return sql;
}

// The counters of the folder row as they are now; the recent list as set.
class folderView : public ifaces::MBox {
 public:
  folderView(pool::Pool& p, std::string domain, std::string prefix, std::string name)
      : p_(p), domain_(std::move(domain)), prefix_(std::move(prefix)), name_(std::move(name)) {}
  std::string Domain() override { return domain_; }
  orvo::Result<std::uint64_t> GetCurrentMsgCount(const common::Context& ctx) override {
    return sql::GetMsgCount(ctx, p_, domain_, prefix_, name_);
  }
  orvo::Result<std::uint64_t> GetUidNext(const common::Context& ctx) override {
    return sql::GetUidNext(ctx, p_, domain_, prefix_, name_);
  }
  std::string Name() override { return name_; }
  std::string Prefix() override { return prefix_; }
  std::vector<std::uint64_t> Recent() override { return recent; }

  std::vector<std::uint64_t> recent;

 private:
  pool::Pool& p_;
  std::string domain_, prefix_, name_;
};

class IterTest : public sql::testing::StoreTest {
 protected:
  // Appends bytes with flags at the internal date (Unix seconds).
  void Add(const std::string& prefix, const std::string& user, const std::string& bytes,
           std::int64_t date, std::vector<std::string> flags = {},
           const std::string& folder = "INBOX") {
    auto rw = common::helpers::NewBytesReaderWriter(bytes);
    rw->SetFlags(std::move(flags));
    std::ignore = rw->ReadAll();
    auto r = boxes::AddMsg(ctx, *pools, kDomain, user, prefix, folder, rw,
                           std::chrono::system_clock::time_point(std::chrono::seconds(date)));
    ASSERT_TRUE(r) << r.error().Text();
  }
};

}  // namespace orvo::plugins::mailstorage::pgsql2::iterators::testing
