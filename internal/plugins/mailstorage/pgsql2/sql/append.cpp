#include "internal/plugins/mailstorage/pgsql2/sql/append.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace util = common::util;
namespace dbtypes = common::dbi::types;

namespace {

// A text column cannot hold NUL; a header that carries one is stored
// without it rather than failing the whole message (the raw message keeps
// every byte).
std::string WithoutNul(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\0') out.push_back(c);
  return out;
}

std::string SectionLiteral(const imap_tools::SectionPath& path) {
  return fmt::format("{{{}}}", fmt::join(path, ","));
}

}  // namespace

orvo::Result<std::int64_t> FlagID(const Context& ctx, Tx& tx, const mboxTables& t,
                                  const std::string& name) {
  // The insert is guarded twice: "not exists" for a flag committed before,
  // "on conflict" for one being inserted by another transaction right now,
  // which this statement waits for and then cannot see in its snapshot; the
  // second, separate look-up finds it.
  const std::string upsert = fmt::format(
      "with ins as (insert into {0}(name) select $1 where not exists (select 1 from {0} where "
      "lower(name) = lower($1)) on conflict do nothing returning id) select id from ins union "
      "all select id from {0} where lower(name) = lower($1) limit 1",
      t("flag"));
  const std::string lookup =
      fmt::format("select id from {} where lower(name) = lower($1) limit 1", t("flag"));
  for (const std::string* sql : {&upsert, &lookup}) {
    std::int64_t id = 0;
    auto err = pgpool::TxQuery(tx).QueryRow(ctx, gq::Raw(*sql, name), id);
    if (!err) return id;
    if (!trace::Is(err, pgpool::ErrNoRows)) return trace::Failure(err);
  }
  return Fail(trace::Errorf("flag {} not found", util::GoQuote(name)));
}

std::string truncateString(std::string_view text, std::int64_t limit) {
  if (limit <= 0) return {};
  if (static_cast<std::int64_t>(text.size()) <= limit) return std::string(text);
  std::string out;
  out.reserve(limit);
  while (!text.empty()) {
    util::Rune r = util::DecodeRune(text);
    if (r.r == util::kRuneError && r.width == 1)
      util::AppendRune(out, util::kRuneError);
    else
      out.append(text.substr(0, r.width));
    text.remove_prefix(r.width);
    if (static_cast<std::int64_t>(out.size()) > limit - 4) break;
  }
  return out;
}

orvo::Error AddMsg(const Context& ctx, Pool& p, const std::string& domain,
                   const std::string& prefix, const std::string& folderName, const NewMsg& msg) {
  bool seen = false, deleted = false;
  for (const auto& f : msg.flagsL) {
    std::string lower = util::ToLower(f);
    seen = seen || lower == "\\seen";
    deleted = deleted || lower == "\\deleted";
  }
  auto t = MboxTables(prefix);
  if (!t) return trace::Trace(t.error());
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return trace::Trace(db.error());

  return pgpool::BeginFunc(ctx, **db, [&](Tx& tx) -> orvo::Error {
    auto q = pgpool::TxQuery(tx);
    auto x = pgpool::TxExec(tx);
    // Appends and copies into the folder wait here for one another.
    std::int64_t folderId = 0;
    if (auto err = q.QueryRow(
            ctx,
            gq::Raw(fmt::format("select id from {} where name = $1 for update", (*t)("folder")),
                    folderName),
            folderId))
      return trace::Trace(err);

    // The UID: above every UID the folder has had, rows marked deleted
    // included, and not below uid_next.
    std::int64_t id = 0;
    if (auto err = q.QueryRow(
            ctx,
            gq::Raw(fmt::format("insert into {1}(folder_id, date, size, data_version, uid, num) "
                                "select f.id, $2, $3, $4, greatest(f.uid_next, coalesce((select "
                                "max(uid) from {1} where folder_id = f.id), 0) + 1), 0 from {0} "
                                "f where f.id = $1 returning id",
                                (*t)("folder"), (*t)("message")),
                    folderId, msg.dateTs, msg.size, LatestDataVersion),
            id))
      return trace::Trace(err);

    if (auto err =
            x.Exec(ctx, gq::Raw(fmt::format("insert into {}(message_id, data) values ($1, $2)",
                                            (*t)("message_payload")),
                                id, dbtypes::Bytes(msg.body.begin(), msg.body.end()))))
      return trace::Trace(err);

    // In the order given, duplicates kept; an empty name is no flag.
    std::vector<std::int64_t> flagIds;
    for (const auto& f : msg.flagsL) {
      if (f.empty()) continue;
      auto fid = FlagID(ctx, tx, *t, f);
      if (!fid) return trace::Trace(fid.error());
      flagIds.push_back(*fid);
    }
    if (auto err = x.Exec(
            ctx, gq::Raw(fmt::format("insert into {}(message_id, flags) values ($1, $2::integer[])",
                                     (*t)("message_flag")),
                         id, flagIds)))
      return trace::Trace(err);

    const std::string addHeader =
        fmt::format("call {}($1, $2::smallint[], $3, $4, $5)", (*t)("imap_add_headers"));
    for (std::size_t i = 0; i < msg.headerRoots.size() && i < msg.headerItems.size(); ++i) {
      const std::string section = SectionLiteral(msg.headerRoots[i]);
      for (const auto& item : msg.headerItems[i])
        if (auto err = x.Exec(ctx, gq::Raw(addHeader, id, section, WithoutNul(item.Name),
                                           WithoutNul(item.RawValue), WithoutNul(item.Decoded))))
          return trace::Trace(err);
    }

    // Also an empty text: every message has its full-text row.
    if (auto err = x.Exec(
            ctx, gq::Raw(fmt::format("call {}($1, $2)", (*t)("imap_add_message_ts_part")), id,
                         truncateString(fmt::format("{}", fmt::join(msg.textParts, " ")),
                                        kMaxIndexedText))))
      return trace::Trace(err);

    if (auto err = x.Exec(
            ctx,
            gq::Raw(fmt::format("with e as (insert into {0}(message_id, data) values ($1, "
                                "$2)), b as (insert into {1}(message_id, struct, struct_ext) "
                                "values ($1, $3, $4)) insert into {2}(message_id, subject, "
                                "date) values ($1, $5, to_timestamp($6))",
                                (*t)("envelope"), (*t)("bodysrtucture"), (*t)("message_sort_data")),
                    id, msg.eFields, msg.bStruct, msg.bStructExt, msg.subject, msg.dateTs)))
      return trace::Trace(err);

    AddedMessages added{.count = 1,
                        .unseen = seen ? 0 : 1,
                        .firstUnseen = seen ? 0 : 1,
                        .deleted = deleted ? 1 : 0};
    return trace::Trace(recalculateAfterAdd(ctx, tx, prefix, folderName, folderId, added));
  });
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
