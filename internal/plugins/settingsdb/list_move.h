// Moving an entry from one list of the settings database to another as one
// change: the entry is on exactly one of them afterwards, also when the
// database fails half-way.
#pragma once

#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

namespace orvo::plugins::settingsdb {

class ListMove {
 public:
  virtual ~ListMove() = default;
  // Takes item off the list from and puts it on the list to, in one
  // transaction; an item already on to stays once.
  virtual orvo::Error MoveItemToList(const common::Context& ctx, const std::string& from,
                                     const std::string& to, const std::string& item) = 0;
};

}  // namespace orvo::plugins::settingsdb
