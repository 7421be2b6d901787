/*
 * Reads one folder's messages out of PostgreSQL for a Maildir export, in small batches through a
 * server-side cursor. GetMaildirExportIterator loads the mailbox's flag names, opens a transaction
 * and declares the cursor in it; the iterator then owns that transaction. Next fetches and steps
 * through the rows, and Val turns the current row into a date, Maildir letters and raw bytes. The
 * cursor lives only as long as the transaction, so Close comes after the last read.
 */
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/maildirexport/maildirexport.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"

namespace orvo::plugins::mailstorage::pgsql2::maildirexport {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

namespace {

// Rows taken from the cursor at a time: messages can be large.
constexpr int kFetch = 16;

struct FlagLetter {
  std::string_view name;
  char letter;
};
// In the order of their letters.
constexpr std::array<FlagLetter, 6> kLetters{{{"\\Draft", 'D'},
                                              {"\\Flagged", 'F'},
                                              {"$Forwarded", 'P'},
                                              {"\\Answered", 'R'},
                                              {"\\Seen", 'S'},
                                              {"\\Deleted", 'T'}}};

char LetterOf(std::string_view flag) {
  for (const auto& l : kLetters)
    if (l.name == flag) return l.letter;
  // Zero stands for a flag without a Maildir letter, such as "$label1"; MaildirLetters tests for
  // it and adds nothing.
  return 0;
}

}  // namespace

std::string MaildirLetters(const std::vector<std::string>& flags) {
  std::string out;
  for (const auto& f : flags)
    if (char c = LetterOf(f)) out.push_back(c);
  return out;
}

// The transaction must already hold the cursor export_messages, because Next fetches from it by
// that name.
MaildirExportIterator::MaildirExportIterator(pgpool::Tx tx,
                                             std::map<std::int64_t, std::string> flags)
    : tx_(std::move(tx)), flagIdToName_(std::move(flags)) {}

void MaildirExportIterator::Close(const Context& ctx) {
  // The transaction only reads, so a failed rollback loses no data and its result is dropped.
  if (!tx_.Closed()) std::ignore = tx_.Rollback(ctx);
  done_ = true;
}

bool MaildirExportIterator::Next(const Context& ctx) {
  if (done_) return false;
  // Rows left from the last fetch are used up first. With 40 messages the fetches give 16, 16 and
  // 8 rows, and a fourth, empty one marks the end.
  if (rows_ && rows_->Next()) return true;
  auto rows = tx_.Query(ctx, gq::SQL{fmt::format("fetch {} from export_messages", kFetch), {}});
  if (!rows) {
    // After a false Next, only err() tells a failed read from the end of the folder.
    err_ = trace::Trace(rows.error());
    done_ = true;
    return false;
  }
  rows_.emplace(std::move(*rows));
  if (!rows_->Next()) {
    done_ = true;
    return false;
  }
  return true;
}

orvo::Result<MaildirExportIterator::Message> MaildirExportIterator::Val() const {
  if (!rows_) return Fail(trace::Errorf("no current message"));
  std::int64_t date = 0;
  std::vector<std::int64_t> ids;
  Message m;
  if (auto err = rows_->Scan(date, ids, m.data)) return trace::Failure(err);
  m.date = std::chrono::system_clock::time_point(std::chrono::seconds(date));
  std::vector<std::string> names;
  // The row holds flag ids, not names. An id missing from the map, such as one added after the map
  // was read, is skipped without an error.
  for (auto id : ids)
    if (auto it = flagIdToName_.find(id); it != flagIdToName_.end()) names.push_back(it->second);
  m.letters = MaildirLetters(names);
  return m;
}

orvo::Result<MaildirExportIterator> GetMaildirExportIterator(const Context& ctx, pool::Pool& p,
                                                             const std::string& domain,
                                                             const std::string& prefix,
                                                             const std::string& folder) {
  auto t = sql::MboxTables(prefix);
  if (!t) return trace::Failure(t);
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  std::map<std::int64_t, std::string> flags;
  auto err = pgpool::Query(**db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) -> orvo::Error {
        std::int64_t id = 0;
        std::string name;
        if (auto e = rows.Scan(id, name)) return e;
        flags[id] = std::move(name);
        return {};
      },
      gq::Raw(fmt::format("select id, name from {}", (*t)("flag"))));
  if (err) return trace::Failure(err);
  // The cursor is declared without "with hold", so PostgreSQL accepts it only inside a
  // transaction.
  auto tx = (*db)->Begin(ctx);
  if (!tx) return trace::Failure(tx);
  // Table names cannot be bound as parameters and are formatted in, while the folder name goes as
  // $1. An unknown folder makes the subquery null, which matches no row, so the iterator is simply
  // empty.
  auto declared =
      tx->Query(ctx, gq::SQL{fmt::format("declare export_messages no scroll cursor for"
                                         " select m.date, mf.flags, pl.data from {} m"
                                         " join {} pl on pl.message_id = m.id"
                                         " join {} mf on mf.message_id = m.id"
                                         " where m.folder_id = (select id from {} where name = $1)"
                                         " and m.deleted = false",
                                         (*t)("message"), (*t)("message_payload"),
                                         (*t)("message_flag"), (*t)("folder")),
                             {folder}});
  if (!declared) return trace::Failure(declared);
  return MaildirExportIterator(std::move(*tx), std::move(flags));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::maildirexport
