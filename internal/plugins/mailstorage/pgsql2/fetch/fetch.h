// The FETCH data items: the item list of a FETCH command read into a chain
// of items, each of which adds its column (and the join it needs) to the
// one statement that answers the command, reads that column of every row
// and renders its part of the reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/common/context.h"
#include "internal/common/dbi/types/decode.h"
#include "internal/common/dbi/types/value.h"
#include "internal/common/trace/error.h"

namespace orvo::plugins::mailstorage::pgsql2::fetch {

using common::Context;
namespace dbtypes = common::dbi::types;

// "fetch. unknown kw"
extern const orvo::Error errFetchUnknownKW;
// "fetch. unexpected param"
extern const orvo::Error errFetchUnexpectedKWParam;
// "fetch. unknown body param"
extern const orvo::Error errFetchUnknownBodyParam;
// "fetch. unexpected headers"
extern const orvo::Error errFetchUnexpectedHeaders;
// "fetch. no headers"
extern const orvo::Error errFetchNoHeaders;
// "fetch. mime only for part"
extern const orvo::Error errFetchMimeOnlyForPart;

// The values of the statement under construction: whatever came from the
// client (header names) or is a constant text (the \Seen flag name) goes in
// as a numbered parameter, never as SQL text.
// The names of a mailbox's flags by id.
using FlagNames = std::unordered_map<std::int64_t, std::string>;

class Binder {
 public:
  explicit Binder(std::vector<dbtypes::Value>& args) : args_(&args) {}
  // "$n" for a new parameter holding v.
  std::string Bind(dbtypes::Value v);
  // The one parameter holding "\Seen", made on first use.
  std::string Seen();

  // A statement that marks nothing may read the flags by joining the
  // messages' flag rows and naming the ids from the flag table, which the
  // runner reads beforehand in the statement's snapshot.
  void AllowFlagJoin(bool allow) { flagJoin_ = allow; }
  bool FlagJoin() const { return flagJoin_; }
  // The flag table for the FLAGS items of the statement, made on first use;
  // none when no item asked for it.
  std::shared_ptr<FlagNames> FlagTable();
  std::shared_ptr<FlagNames> UsedFlagTable() const { return flagNames_; }
  // A table alias of its own for each join that asks: "hr1", "hr2", ...
  std::string Alias() { return fmt::format("hr{}", ++aliases_); }

 private:
  int aliases_ = 0;
  std::vector<dbtypes::Value>* args_;
  std::string seen_;
  bool flagJoin_ = false;
  std::shared_ptr<FlagNames> flagNames_;
};

// One FETCH data item.
class KW {
 public:
  virtual ~KW() = default;
  // The item's keyword; the iterator tests it only for "UID" and "FLAGS".
  virtual std::string Kw() const = 0;
  // Fetching the item marks the message \Seen.
  virtual bool NeedSetSeen() const = 0;
  // The column expression the item adds to the select list and the join
  // clause it needs (empty when none).
  struct Part {
    Part(std::string c, std::string j, std::string t = {}, std::string o = {})
        : column(std::move(c)), join(std::move(j)), table(std::move(t)), own(std::move(o)) {}
    std::string column, join;
    // The mailbox's table ("message_flag", "envelope") whose rows give the
    // column by themselves, as their column own; "*" for a column all of
    // those tables have; empty when the column needs the message row. A
    // statement whose items all read one such table may read that table's
    // rows of the folder alone.
    std::string table, own;
  };
  virtual Part QueryPart(Binder& b) const = 0;
  // Reads the item's column of the row just read into the item itself (its
  // scan target); every row overwrites it. The cell stays valid until the
  // next row is read.
  virtual orvo::Error Variable(const dbtypes::Cell& c) = 0;
  // The item's reply text for the row just read.
  virtual std::string Result(const Context& ctx) = 0;
  // The flag names the item shows for the row just read; none for an item
  // that shows no flags.
  virtual const std::vector<std::string>* ShownFlags() const { return nullptr; }
};

using Chain = std::vector<std::unique_ptr<KW>>;

// The item chain of a FETCH item list, in the order of the items; the
// prefix names the mailbox's tables.
orvo::Result<Chain> GenChainConstruct(std::string_view query, const std::string& prefix);

// The BODY and BODY.PEEK items from their arguments: the section text, the
// partial text ("start.length"), the bare part path text, and whether the
// item is the BODY form without brackets (the short body structure).
orvo::Result<std::unique_ptr<KW>> newFetchKWBody(const std::string& prefix,
                                                 std::string_view section, std::string_view partial,
                                                 std::string_view partNum, bool structure);
orvo::Result<std::unique_ptr<KW>> newFetchKWBodyPeek(const std::string& prefix,
                                                     std::string_view section,
                                                     std::string_view partial,
                                                     std::string_view partNum, bool structure);

// The UID item, which the iterator puts first in a UID FETCH without one.
std::unique_ptr<KW> NewUidItem();

// The flag function's column over m.id: with setSeen it marks \Seen, with
// flagsRequested it gives the flags (also when it has just marked).
std::string FlagsColumn(const std::string& prefix, Binder& b, bool setSeen, bool flagsRequested);
// Reads the flag function's value (NULL is no flags).
orvo::Error ReadFlags(const dbtypes::Cell& c, std::vector<std::string>& out);
// The join of the messages' flag rows that the FLAGS column "mf.flags" reads.
std::string FlagsJoin(const std::string& prefix);
// Reads a flag row's ids (NULL is no flags) as their names, in the row's
// order; an id without a flag row names nothing.
orvo::Error ReadFlagIds(const dbtypes::Cell& c, const FlagNames& names,
                        std::vector<std::string>& out);

// The part path of "1.2." (dots trimmed at both ends, empty pieces
// skipped); any piece that is no number gives the empty path.
std::vector<std::int64_t> partNToIntSlice(std::string_view text);
// "1.2"; empty for the empty path.
std::string partNToStr(const std::vector<std::int64_t>& path);

// An internal date as INTERNALDATE shows it, in the server's local zone:
// 05-Mar-2024 14:03:09 +0300.
std::string FormatInternalDate(std::int64_t unixSeconds);

// Every LF not preceded by CR made CR LF.
std::string FixBareLF(std::string_view s);

}  // namespace orvo::plugins::mailstorage::pgsql2::fetch
