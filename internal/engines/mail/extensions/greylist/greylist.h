// Greylisting: the first message of an unknown pair of client address and
// sender is refused for now, and the pair is let through from its next
// attempt on. The pairs live in two lists of the settings database, shared by
// every node; old entries are removed now and then by one node at a time.
#pragma once

#include <string>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

namespace orvo::engines::mail::extensions::greylist {

using common::Context;

inline constexpr std::string_view kGreylisted = "greylist|greylisted";
inline constexpr std::string_view kWhitelisted = "greylist|whitelisted";
inline constexpr std::string_view kLastClean = "greylist|lastClean";
inline constexpr std::string_view kCleanLock = "greylist|cleanExpiredLock";

// The list item of a pair.
std::string Item(const std::string& ip, const std::string& sender);

class Greylist {
 public:
  // The pair is in the whitelisted / greylisted list; a database error goes
  // to the debug log and reads as false.
  bool Whitelisted(const Context& ctx, const std::string& ip, const std::string& sender) const;
  bool Greylisted(const Context& ctx, const std::string& ip, const std::string& sender) const;
  // Inserts the pair into the greylisted list (an item already there keeps
  // its time).
  orvo::Error AddInGrey(const Context& ctx, const std::string& ip, const std::string& sender) const;
  // Inserts the pair into the whitelisted list, then takes it off the
  // greylisted one.
  orvo::Error MoveToWhitelist(const Context& ctx, const std::string& ip,
                              const std::string& sender) const;
  // The pair's whitelisted item gets the time now.
  orvo::Error RefreshWhitelist(const Context& ctx, const std::string& ip,
                               const std::string& sender) const;
};

// A handle over the lists; starts the removal of expired items when it is
// due. The removal runs on a task of its own, so the session that starts it
// never waits for it; its failures go to the debug log. The error is that of
// a missing settings database.
orvo::Result<Greylist> NewGreylist(const Context& ctx);

// One removal of expired items, as NewGreylist starts it: under the cluster's
// lock, when due. Returned errors are those of reading or deleting items.
orvo::Error CleanExpired(const Context& ctx);

// Blocks until no removal started by NewGreylist runs (for tests and for the
// end of a pass).
void WaitCleaner();
// Forgets when this node saw the last removal, so that the next NewGreylist
// asks the settings database again (tests that change the interval).
void ForgetCleanTime();

}  // namespace orvo::engines::mail::extensions::greylist
