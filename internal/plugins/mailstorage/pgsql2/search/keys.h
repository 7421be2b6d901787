// The search keys of the package: the keyword table and the readers of key
// arguments. Used by the parser and by the package's tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/plugins/mailstorage/pgsql2/search/search.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"

namespace orvo::plugins::mailstorage::pgsql2::search {

struct searchKwMapValue {
  // A new node for one query over the folder view, whose table names are t.
  std::function<std::shared_ptr<KW>(const Context& ctx, ifaces::MBox& mbox,
                                    const sql::mboxTables& t)>
      f;
};

// Upper-case keyword -> constructor; filled once, read only.
const std::map<std::string, searchKwMapValue, std::less<>>& mapKW();

// A date argument as day-Mon-year ("1-Jan-2024", " 1-jan-2024"), in Unix
// seconds of that day's start in UTC; errors read like those of a time
// parser with the layout "_2-Jan-2006".
orvo::Result<std::int64_t> parseSearchDate(std::string_view s);

// A decimal signed 64-bit number; errors read like a number parser's.
orvo::Result<std::int64_t> parseSearchInt(std::string_view s);

// The MD5 digest of s in lower-case hexadecimal.
std::string md5Hex(std::string_view s);

}  // namespace orvo::plugins::mailstorage::pgsql2::search
