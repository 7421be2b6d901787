/*
 * Brings a mailbox into a usable state and fills its table set with the starting flags and
 * folders. The path runs from getting or creating the pool through migration and registration in
 * the main database to the flags, the folders and the groupware defaults, and the first error ends
 * it. The flag and folder inserts pass over rows already there, so they can be repeated on a
 * mailbox that is partly or fully set up.
 */
#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/helpers/helpers.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/migrate/migrate.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_defaults.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;

namespace {

const char* const DefaultFlags[] = {"\\Flagged", "\\Deleted",  "\\Answered",
                                    "\\Draft",   "$Forwarded", "\\Seen"};

}  // namespace

orvo::Error CreateDefaultFlags(const Context& ctx, const DbPool& db, const std::string& prefix) {
  // The prefix becomes part of a quoted table name, which cannot be sent as a parameter, so its
  // form is checked before the text is built.
  if (!tools::IsMailboxPrefix(prefix)) return trace::Errorf("invalid table prefix");
  const std::string table = fmt::format("\"{}_flag\"", prefix);
  for (const char* flag : DefaultFlags) {
    // The name is compared without regard to case: a stored "\seen" keeps "\Seen" from being
    // added.
    auto err = pgpool::Exec(*db).Exec(
        // Two first opens at once may both find the flag missing.
        ctx, gq::Raw(fmt::format("insert into {0}(name) select $1 where not exists (select 1 "
                                 "from {0} where lower(name) = lower($1)) on conflict do nothing",
                                 table),
                     std::string(flag)));
    if (err) return trace::Trace(err);
  }
  return {};
}

orvo::Error CreateFolder(const Context& ctx, const DbPool& db, const std::string& prefix,
                         const std::string& name, bool hide) {
  if (!tools::IsMailboxPrefix(prefix)) return trace::Errorf("invalid table prefix");
  // A folder that already has this name keeps its row as it is, its hide value included.
  return trace::Trace(pgpool::Exec(*db).Exec(
      ctx, gq::Raw(fmt::format("insert into \"{}_folder\"(name, hide) values ($1, $2) on conflict "
                               "(name) do nothing",
                               prefix),
                   name, hide)));
}

orvo::Error PrepareMailbox(const Context& ctx, Pool& p, const std::string& domain,
                           const std::string& address, const std::string& prefix) {
  auto box = p.GetOrCreate(ctx, domain, prefix, address);
  if (!box) return trace::Trace(box.error());
  auto main = p.Get(ctx, domain, "");
  if (!main) return trace::Trace(main.error());
  // The flags and folders below go into this table set, so the migration has to come before them.
  if (auto err = migrate::MboxMigrate(ctx, box->first, prefix)) return trace::Trace(err);
  if (auto err = RegisterMbox(ctx, *main, domain, address, prefix, box->second))
    return trace::Trace(err);
  if (auto err = CreateDefaultFlags(ctx, box->first, prefix)) return trace::Trace(err);
  auto dirs = settings::GetDefDirs(domain);
  if (!dirs) return trace::Trace(dirs.error());
  for (const auto& [role, name] : *dirs) {
    // A role with an empty name in the settings gets no folder.
    if (name.empty()) continue;
    // The name is converted to the IMAP form of UTF-7 before it is stored; only the "Recovery"
    // role gives a hidden folder.
    if (auto err = CreateFolder(ctx, box->first, prefix, common::helpers::ToImap4Utf7(name),
                                role == "Recovery"))
      return trace::Trace(err);
  }
  // INBOX does not depend on the settings; if they already named it, this insert changes nothing.
  if (auto err = CreateFolder(ctx, box->first, prefix, "INBOX", false)) return trace::Trace(err);
  return trace::Trace(CreateGroupwareDefaults(ctx, p, domain, address));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
