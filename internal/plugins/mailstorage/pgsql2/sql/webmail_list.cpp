/*
 * Turns the webmail's read requests into SQL over one table set and the rows back into webmail
 * types. A function asks MboxTables for the table names of its prefix, runs a single statement and
 * hands back failures wrapped by trace. The folder functions fetch their database from the pool by
 * domain, while the message functions take a ready DbPool. Folder names, search texts and ids
 * travel as numbered parameters; table names, numbers, fixed fragments and two sort words checked
 * beforehand are formatted into the SQL. Address headers are parsed after the rows arrive.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/webmail_list.h"

#include <array>
#include <map>

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/rawmessage/address.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/utf8conv.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace zarn = types::zarn;
namespace mailnet = common::util::mailnet;

namespace {

// ZarnGetMails writes the chosen name into its order by as a quoted identifier, which cannot be a
// parameter, so this list is the gate. Each name must also be a column of the "grouped" subquery
// there, or the statement fails.
constexpr std::array kSortFields{"id", "date", "from", "to", "subject"};

// Encoded words decoded, then the text made UTF-8; the input as given when
// that fails.
std::string Decoded(const std::string& text, bool keepOnFailure) {
  // On failure keepOnFailure chooses between the undecoded input and an empty string. Display
  // names pass false, so an undecodable name disappears while its address stays; parseAddress
  // passes true for a text that is no address, since nothing else of it would be left.
  auto u = mailnet::ToUtf8(imap_tools::DecodeWordsTolerant(text));
  if (u.err) return keepOnFailure ? text : std::string();
  return u.text;
}

// The message list's To: an address list, or failing that the pieces
// between commas outside quotes, each read as one address.
std::vector<zarn::MailListItemAddress> ParseTo(const std::string& text) {
  std::vector<zarn::MailListItemAddress> out;
  // Without this return the split below would yield one empty piece, and a message with no To
  // would show one blank recipient.
  if (text.empty()) return out;
  if (auto list = common::rawmessage::ParseAddressList(text)) {
    for (auto& a : *list) out.push_back({Decoded(a.Name, false), a.Address});
    return out;
  }
  // The fallback works piece by piece, so one bad entry does not cost the others: a piece that
  // parses becomes a proper address, and one that does not is kept as text.
  for (const auto& piece : splitAtCommas(text)) out.push_back(parseAddress(piece));
  return out;
}

}  // namespace

// A single pass that toggles on double quotes: "a, b" <x>, c with the first two letters in quotes
// gives two pieces, the quoted comma staying in the first.
std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ',' && !quoted) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next piece is
      // collected.
      cur.clear();
      continue;
    }
    if (c == '"') {
      if (!quoted)
        quoted = true;
      else if (i == 0 || text[i - 1] != '\\')
        quoted = false;
    }
    cur.push_back(c);
  }
  // The last piece is added even when empty: "a," gives "a" and "".
  out.push_back(std::move(cur));
  return out;
}

zarn::MailListItemAddress parseAddress(const std::string& text) {
  if (auto a = common::rawmessage::ParseAddress(text)) return {Decoded(a->Name, false), a->Address};
  return {"", Decoded(text, true)};
}

orvo::Result<std::vector<zarn::MailboxFolder>> ZarnGetFolders(const Context& ctx, Pool& p,
                                                              const std::string& domain,
                                                              const std::string& prefix,
                                                              const std::string& exclude) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Failure(t);
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  std::string sql = fmt::format(
      "select name, unseen_count from {} where deleted = false and hide = false", (*t)("folder"));
  std::vector<gq::Value> args;
  if (!exclude.empty()) {
    // The placeholder and its argument are added together, because PostgreSQL refuses a statement
    // whose argument count differs from its placeholders. There is no order by, so callers cannot
    // rely on the order of the folders.
    sql += " and name <> $1";
    args.emplace_back(exclude);
  }
  auto rows = pgpool::Struct<zarn::MailboxFolder>(**db).Query(
      ctx, gq::RawDataset(std::move(sql), std::move(args)));
  if (!rows) return trace::Failure(rows);
  return std::move(*rows);
}

// Groups the nodes by database name, reads all the counters in one query and writes them back
// through pointers. Those pointers refer into folders, so the vector must not grow or shrink until
// the query is done.
orvo::Error ZarnGetSharedFoldersUnseenCount(const Context& ctx, Pool& p, const std::string& domain,
                                            std::vector<zarn::MailboxFolder>& folders,
                                            const std::string& utf7Root,
                                            const std::string& separator) {
  const std::string head = utf7Root + separator;
  std::map<std::string, std::vector<zarn::MailboxFolder*>> byName;
  std::vector<std::string> names;
  for (auto& f : folders) {
    // With root "Root" and separator ".", the key "Root.Team" becomes "Team"; a key without that
    // head is looked up as it stands.
    std::string name = f.Key.starts_with(head) ? f.Key.substr(head.size()) : f.Key;
    // Two keys can shrink to one name, such as "Root.Team" and "Team". The name is then queried
    // once and both nodes get the counter.
    if (!byName.contains(name)) names.push_back(name);
    byName[name].push_back(&f);
  }
  auto t = MboxTables(std::string(tools::SharedFoldersPrefix));
  if (!t) return trace::Trace(t.error());
  // The database is asked for with an empty prefix, although the table names carry the shared
  // folders' prefix.
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  return trace::Trace(pgpool::Query(**db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) -> orvo::Error {
        std::string name;
        std::uint64_t unseen = 0;
        if (auto err = rows.Scan(name, unseen)) return err;
        // The query returns names taken from the list alone, so this lookup finds an existing
        // entry.
        for (auto* f : byName[name]) f->Unseen = unseen;
        return {};
      },
      gq::Raw(fmt::format("select name, unseen_count from {} where name = any($1)", (*t)("folder")),
              names)));
}

orvo::Result<MailsPage> ZarnGetMails(const Context& ctx, const DbPool& db,
                                     const std::string& prefix, const std::string& folder,
                                     bool flagged, bool unseen, const std::string& search,
                                     const std::string& sortField, const std::string& sortOrder,
                                     std::uint64_t offset, std::uint64_t count) {
  // Both sort words end up in the SQL text itself, so they are compared exactly, including case,
  // before anything is built.
  if (std::find(kSortFields.begin(), kSortFields.end(), sortField) == kSortFields.end())
    return Fail(trace::Errorf("unknown sort field"));
  if (sortOrder != "asc" && sortOrder != "desc") return Fail(trace::Errorf("unknown sort order"));
  auto t = MboxTables(prefix);
  if (!t) return trace::Failure(t);

  // Starting from "true" lets each filter append itself with "and": both together give "true and
  // flagged and not seen".
  std::string filter = "true";
  if (flagged) filter += " and flagged";
  if (unseen) filter += " and not seen";
  std::vector<gq::Value> args{folder};
  std::string having;
  if (!search.empty()) {
    // The search must be the second argument, as the fragment names it $2. It sits in having, not
    // where, because a where would drop the header rows that do not match, and a hit in the
    // subject would lose its From and To. The coalesce calls turn a missing text vector into no
    // match.
    args.emplace_back(search);
    having =
        " having bool_or(coalesce(pt.ts_field @@ plainto_tsquery('russian', $2), false)"
        " or coalesce(h.ts_field @@ plainto_tsquery('russian', $2), false))";
  }
  // Flags are settled first, so filtered-out messages never reach the header joins. If no flag
  // named \Seen exists, array_agg gives null and coalesce makes the message unseen. The joins
  // multiply rows, two text parts and five headers making ten, and group by folds them back into
  // one. They are inner joins, so a message needs a row in each joined table to be listed.
  // count(*) over () counts the groups before limit and offset cut the page.
  std::string sql = fmt::format(
      "with seen_ids as (select array_agg(id) as ids from {flag} where name = '\\Seen'),"
      " flagged_ids as (select array_agg(id) as ids from {flag} where name = '\\Flagged'),"
      " msgs as (select m.id from {message} m"
      "   where m.folder_id = (select id from {folder} where name = $1) and m.deleted = false),"
      " states as (select m.id,"
      "   coalesce(mf.flags && (select ids from seen_ids), false) as seen,"
      "   coalesce(mf.flags && (select ids from flagged_ids), false) as flagged"
      "   from msgs m join {message_flag} mf on mf.message_id = m.id),"
      " filtered as (select * from states where {filter}),"
      " grouped as (select s.id, s.seen, s.flagged, sd.subject, sd.\"date\","
      "   max(h.raw_value) filter (where lower(h.name) = 'from') as \"from\","
      "   max(h.raw_value) filter (where lower(h.name) = 'to') as \"to\""
      "   from filtered s"
      "   join {message_header} h on h.message_id = s.id"
      "     and lower(h.name) in ('subject', 'from', 'to', 'cc', 'bcc', 'date')"
      "   join {message_part_tsvector} pt on pt.message_id = s.id"
      "   join {message_sort_data} sd on sd.message_id = s.id"
      "   group by s.id, s.seen, s.flagged, sd.subject, sd.\"date\"{having})"
      " select count(*) over (), id, coalesce(subject, ''), coalesce(\"from\", ''),"
      "   coalesce(\"to\", ''), \"date\", coalesce(seen, false), coalesce(flagged, false)"
      " from grouped order by \"{sort}\" {order} limit {count} offset {offset}",
      fmt::arg("flag", (*t)("flag")), fmt::arg("message", (*t)("message")),
      fmt::arg("folder", (*t)("folder")), fmt::arg("message_flag", (*t)("message_flag")),
      fmt::arg("message_header", (*t)("message_header")),
      fmt::arg("message_part_tsvector", (*t)("message_part_tsvector")),
      fmt::arg("message_sort_data", (*t)("message_sort_data")), fmt::arg("filter", filter),
      fmt::arg("having", having), fmt::arg("sort", sortField), fmt::arg("order", sortOrder),
      fmt::arg("count", count), fmt::arg("offset", offset));

  MailsPage page;
  auto err = pgpool::Query(*db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) -> orvo::Error {
        zarn::MailboxMailPreview m;
        std::string from, to;
        // The targets follow the order of the select list. Each row carries the same total, so
        // overwriting it is harmless, and without rows it stays 0.
        if (auto e = rows.Scan(page.total, m.ID, m.Subject, from, to, m.Date, m.Seen, m.Flagged))
          return e;
        // Decoding happens here, after the database has sorted, so ordering by from or to compares
        // the stored header text and not the names shown.
        m.From = parseAddress(from);
        m.To = ParseTo(to);
        page.mails.push_back(std::move(m));
        return {};
      },
      gq::RawDataset(std::move(sql), std::move(args)));
  if (err) return trace::Failure(err);
  return page;
}

// Takes row ids but returns UIDs. The batch type becomes a flag name and a condition on the
// message's flags; the remaining types leave the condition true.
orvo::Result<std::vector<std::int64_t>> ZarnFindMessagesUIds(const Context& ctx, const DbPool& db,
                                                             const std::string& prefix,
                                                             const std::string& folder,
                                                             const std::string& batchType,
                                                             const std::vector<std::int64_t>& ids) {
  std::string flag, condition = "true";
  if (batchType == "unread") {
    flag = "\\Seen";
    condition = "not (flags && (select ids from f))";
  } else if (batchType == "flagged") {
    flag = "\\Flagged";
    condition = "flags && (select ids from f)";
  } else if (batchType != "all" && batchType != "none" && batchType != "current") {
    return Fail(trace::Errorf("unknown batch type"));
  }
  // "none" and "current" stand for the messages the user selected: with no
  // selection they apply to nothing, never to the whole folder.
  if ((batchType == "none" || batchType == "current") && ids.empty())
    return std::vector<std::int64_t>{};
  auto t = MboxTables(prefix);
  if (!t) return trace::Failure(t);
  std::vector<gq::Value> args{folder, flag};
  std::string only;
  if (!ids.empty()) {
    // The folder condition stays in force next to the ids, so the id of a message in another
    // folder selects nothing.
    only = " and m.id = any($3)";
    args.emplace_back(ids);
  }
  // $2 stands in the text for each batch type, so the flag is bound even when the condition does
  // not look at it. The doubled braces come out of fmt as '{}', an empty array for a message whose
  // flags are null.
  auto uids = pgpool::Slice<std::int64_t>(*db).Query(
      ctx, gq::RawDataset(
               fmt::format("with f as (select array_agg(id) as ids from {flag} where name = $2)"
                           " select uid from (select m.uid, coalesce(mf.flags, '{{}}') as flags"
                           "   from {message} m join {message_flag} mf on mf.message_id = m.id"
                           "   where m.folder_id = (select id from {folder} where name = $1)"
                           "     and m.deleted = false{only}) s"
                           " where coalesce({condition}, true)",
                           fmt::arg("flag", (*t)("flag")), fmt::arg("message", (*t)("message")),
                           fmt::arg("message_flag", (*t)("message_flag")),
                           fmt::arg("folder", (*t)("folder")), fmt::arg("only", only),
                           fmt::arg("condition", condition)),
               std::move(args)));
  if (!uids) return trace::Failure(uids);
  return std::move(*uids);
}

// Looks the message up by row id alone, without regard to its folder or deleted mark. Null flags,
// or a flag name the mailbox does not have, read as false.
orvo::Result<MsgFlags> ZarnGetMsgFlags(const Context& ctx, const DbPool& db,
                                       const std::string& prefix, std::int64_t id) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Failure(t);
  MsgFlags f;
  auto err = pgpool::Query(*db).QueryRow(
      ctx,
      gq::Raw(fmt::format("select coalesce(flags && (select array_agg(id) from {flag}"
                          "   where name = '\\Seen'), false),"
                          " coalesce(flags && (select array_agg(id) from {flag}"
                          "   where name = '\\Flagged'), false)"
                          " from {message_flag} where message_id = $1",
                          fmt::arg("flag", (*t)("flag")),
                          fmt::arg("message_flag", (*t)("message_flag"))),
              id),
      f.seen, f.flagged);
  if (err) return trace::Failure(err);
  return f;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
