#include "internal/plugins/mailstorage/pgsql2/sql/append.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_set>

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

std::string indexedText(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const std::size_t last = text.find_last_not_of(blanks);
  if (last == std::string_view::npos) return std::string(text);
  // From the word holding the first "<" on (or the last word) the text goes
  // as it is.
  const std::size_t lt = text.find('<');
  const std::size_t from = lt == std::string_view::npos ? last : lt;
  const std::size_t blank = text.find_last_of(blanks, from);
  if (blank == std::string_view::npos) return std::string(text);
  const std::size_t tail = blank + 1;
  const std::size_t start = text.find_first_not_of(blanks);
  if (start >= tail) return std::string(text);
  const std::size_t firstEnd = text.find_first_of(blanks, start);
  std::string out(text.substr(0, firstEnd));
  out.reserve(text.size());
  std::unordered_set<std::string_view> seen;
  for (std::size_t at = text.find_first_not_of(blanks, firstEnd); at < tail;) {
    const std::size_t end = text.find_first_of(blanks, at);
    const std::string_view word = text.substr(at, end - at);
    if (seen.insert(word).second) {
      out.push_back(' ');
      out.append(word);
    }
    at = text.find_first_not_of(blanks, end);
  }
  out.push_back(' ');
  out.append(text.substr(tail));
  return out;
}

const orvo::Error ErrAppendQuotaExceeded = orvo::NewError("user quota exceeded");
const orvo::Error ErrAppendNotRegistered = orvo::NewError("invalid mailbox");
const orvo::Error ErrAppendNoFolder = orvo::NewError("mailbox does not exists");

namespace {

// A header whose decoded text is longer may give a text vector above
// PostgreSQL's limit (a vector takes up to about four times its text); the
// headers of such a message are stored one by one by the procedure that
// keeps a header with an empty vector when its vector fails.
constexpr std::size_t kSafeVectorText = 128 * 1024;

// The per-mailbox lock class of the quota test and the insert; the other
// argument is the hash of the table prefix.
constexpr int kQuotaLockClass = 0x51554f54;  // "QUOT"

}  // namespace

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

  // The header rows as four parallel arrays, in the order of the blocks and
  // of the fields within each.
  // The message's own fields also as one array of names and raw values, kept
  // beside the envelope for the FETCH of its header.
  std::vector<std::string> sections, names, raws, decoded, fields;
  bool oneByOne = false;
  for (std::size_t i = 0; i < msg.headerRoots.size() && i < msg.headerItems.size(); ++i) {
    const std::string section = SectionLiteral(msg.headerRoots[i]);
    const bool own = msg.headerRoots[i].empty();
    for (const auto& item : msg.headerItems[i]) {
      sections.push_back(section);
      names.push_back(WithoutNul(item.Name));
      raws.push_back(WithoutNul(item.RawValue));
      decoded.push_back(WithoutNul(item.Decoded));
      oneByOne = oneByOne || decoded.back().size() > kSafeVectorText;
      if (own) {
        fields.push_back(names.back());
        fields.push_back(raws.back());
      }
    }
  }
  const std::string text = indexedText(
      truncateString(fmt::format("{}", fmt::join(msg.textParts, " ")), kMaxIndexedText));

  return pgpool::BeginFunc(ctx, **db, [&](Tx& tx) -> orvo::Error {
    auto q = pgpool::TxQuery(tx);
    auto x = pgpool::TxExec(tx);

    // Each statement of an append finds its rows by key, so a plan made once
    // serves every message; planning the large insert for each message
    // anew was most of the server's work of an append. (The pool's
    // connections plan for the values at every call otherwise.) A session
    // that plans once for any value already (a delivery's) stays so.
    const std::string setting =
        "set_config('plan_cache_mode', case current_setting('plan_cache_mode') when "
        "'force_generic_plan' then 'force_generic_plan' else 'auto' end, true)";
    const bool anyFlag =
        std::any_of(msg.flagsL.begin(), msg.flagsL.end(), [](const auto& f) { return !f.empty(); });
    const bool checkRegistry = !msg.registeredEmail.empty();
    std::int64_t registered = 1;
    // The quota test and the flags come before the folder's lock, and the
    // mailbox's registry check before them.
    if (checkRegistry && (msg.quotaKiB > 0 || anyFlag)) {
      if (auto err = q.QueryRow(
              ctx,
              gq::Raw("select count(*) from mailboxes where email = $1::text", msg.registeredEmail),
              registered))
        return trace::Trace(err);
      if (registered == 0) return trace::Trace(ErrAppendNotRegistered);
    }

    if (msg.quotaKiB > 0) {
      // Taken before the usage is read, so the read sees every append that
      // held the lock before.
      if (auto err = x.Exec(ctx, gq::Raw("select pg_advisory_xact_lock($1, hashtext($2))",
                                         kQuotaLockClass, prefix)))
        return trace::Trace(err);
      std::int64_t used = 0;
      if (auto err = q.QueryRow(
              ctx,
              gq::Raw(fmt::format("select coalesce(sum(m.size), 0)::bigint / 1024 from {} m join "
                                  "{} f on f.id = m.folder_id where m.deleted = false and "
                                  "f.deleted = false and f.name <> $1",
                                  (*t)("message"), (*t)("folder")),
                      msg.recoveryName),
              used))
        return trace::Trace(err);
      if (used >= msg.quotaKiB) return trace::Trace(ErrAppendQuotaExceeded);
    }

    // In the order given, duplicates kept; an empty name is no flag.
    std::vector<std::int64_t> flagIds;
    for (const auto& f : msg.flagsL) {
      if (f.empty()) continue;
      auto fid = FlagID(ctx, tx, *t, f);
      if (!fid) return trace::Trace(fid.error());
      flagIds.push_back(*fid);
    }

    AddedMessages added{.count = 1,
                        .unseen = seen ? 0 : 1,
                        .firstUnseen = seen ? 0 : 1,
                        .deleted = deleted ? 1 : 0};
    auto after = AfterAddStatement(prefix, folderName, added);
    if (!after) return trace::Trace(after.error());

    // The folder's lock (appends and copies into the folder wait there for
    // one another), the message and the counters go out together, with the
    // transaction's BEGIN: each finds the folder by its name, and what one
    // needs of another it reads from the tables. Each statement of an append
    // finds its rows by key, so a plan made once serves every message;
    // planning the large insert for each message anew was most of the
    // server's work of an append (the pool's connections plan for the values
    // at every call otherwise): the setting comes with the lock.
    //
    // Everything about the message in one statement. The UID: above every
    // UID the folder has had, rows marked deleted included, and not below
    // uid_next.
    const std::vector<std::string> none;
    auto results = tx.Pipeline(
        ctx,
        {gq::SQL{
             fmt::format("select f.id, {}, {} from {} f where f.name = $1 for update of f", setting,
                         checkRegistry ? "(select count(*) from mailboxes where email = "
                                         "$2::text)"
                                       : "1::bigint",
                         (*t)("folder")),
             checkRegistry ? std::vector<gq::Value>{folderName, msg.registeredEmail}
                           : std::vector<gq::Value>{folderName}},
         gq::SQL{
             fmt::format(
                 "with m as (insert into {0}(folder_id, date, size, data_version, uid, num) "
                 "select f.id, $2::integer, $3::integer, $4::bigint, greatest(f.uid_next, "
                 "coalesce((select max(uid) from {0} where folder_id = f.id), 0) + 1), 0 from "
                 "{1} f where f.name = $1 returning id, folder_id, uid), "
                 "p as (insert into {2}(message_id, data) select id, $5::bytea from m), "
                 "fl as (insert into {3}(message_id, flags, folder_id, uid) select id, "
                 "$6::integer[], folder_id, uid from m), "
                 "h as (insert into {4}(message_id, section, name, raw_value, ts_field) select "
                 "m.id, x.sec::smallint[], x.name, x.raw, to_tsvector('russian', x.dec) from m, "
                 "unnest($7::text[], $8::text[], $9::text[], $10::text[]) with ordinality as "
                 "x(sec, name, raw, dec, ord) order by x.ord), "
                 "t as (insert into {5}(message_id, ts_field) select id, to_tsvector('russian', "
                 "$11::text) from m), "
                 "e as (insert into {6}(message_id, data, fields, folder_id, uid) select id, "
                 "$12::text, $17::text[], folder_id, uid from m), "
                 "b as (insert into {7}(message_id, struct, struct_ext) select id, $13::text, "
                 "$14::text from m), "
                 "s as (insert into {8}(message_id, subject, date) select id, $15::text, "
                 "to_timestamp($16::bigint) from m) "
                 "select id from m",
                 (*t)("message"), (*t)("folder"), (*t)("message_payload"), (*t)("message_flag"),
                 (*t)("message_header"), (*t)("message_part_tsvector"), (*t)("envelope"),
                 (*t)("bodysrtucture"), (*t)("message_sort_data")),
             {folderName, msg.dateTs, msg.size, LatestDataVersion,
              dbtypes::Bytes(msg.body.begin(), msg.body.end()), flagIds, oneByOne ? none : sections,
              oneByOne ? none : names, oneByOne ? none : raws, oneByOne ? none : decoded, text,
              msg.eFields, msg.bStruct, msg.bStructExt, msg.subject, msg.dateTs, fields}},
         *after});
    if (!results) return trace::Trace(results.error());
    const auto& lockRow = (*results)[0];
    if (lockRow.Count() == 0) {
      // No folder (renamed or removed since the caller found it): the
      // registry's answer still comes first, as it would before the lock.
      if (checkRegistry) {
        if (auto e = q.QueryRow(ctx,
                                gq::Raw("select count(*) from mailboxes where email = $1::text",
                                        msg.registeredEmail),
                                registered))
          return trace::Trace(e);
        if (registered == 0) return trace::Trace(ErrAppendNotRegistered);
      }
      return trace::Trace(ErrAppendNoFolder);
    }
    std::int64_t folderId = 0;
    std::string set;
    if (auto e = lockRow.ScanRow(0, folderId, set, registered)) return trace::Trace(e);
    if (registered == 0) return trace::Trace(ErrAppendNotRegistered);
    std::int64_t id = 0;
    if ((*results)[1].Count() == 0) return trace::Trace(pgpool::ErrNoRows);
    if (auto e = (*results)[1].ScanRow(0, id)) return trace::Trace(e);

    if (oneByOne) {
      const std::string addHeader =
          fmt::format("call {}($1, $2::smallint[], $3, $4, $5)", (*t)("imap_add_headers"));
      for (std::size_t i = 0; i < names.size(); ++i)
        if (auto err =
                x.Exec(ctx, gq::Raw(addHeader, id, sections[i], names[i], raws[i], decoded[i])))
          return trace::Trace(err);
    }
    return trace::Trace(AfterAddRest(ctx, tx, prefix, folderName, added, (*results)[2]));
  });
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
