// The four access lists of the SMTP server: white and black lists of client
// addresses (addresses and network prefixes) and of envelope senders
// (addresses and star patterns). They live in the settings database, so that
// every node uses the same lists and a change counts at the next check. An
// entry put on a white list leaves the black list of its kind, and the other
// way round.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"

namespace orvo::engines::mail::smtp::smtpacl {

using common::Context;

// The two lists of each kind.
inline constexpr std::string_view kWhite = "white";
inline constexpr std::string_view kBlack = "black";

// The settings-database list of a kind ("white" or "black").
std::string ipListName(std::string_view kind);
std::string senderListName(std::string_view kind);

// Put the entry on the named list after taking it off the opposite one. An
// empty entry changes nothing.
orvo::Error WhitelistIP(const Context& ctx, const std::string& ip);
orvo::Error BlacklistIP(const Context& ctx, const std::string& ip);
orvo::Error WhitelistSender(const Context& ctx, const std::string& sender);
orvo::Error BlacklistSender(const Context& ctx, const std::string& sender);

// Adds one entry (a sender in lower case); an empty entry is ignored.
orvo::Error listIP(const Context& ctx, const std::string& ip, std::string_view kind);
orvo::Error listSender(const Context& ctx, const std::string& sender, std::string_view kind);

// Removes one entry, or, for an empty entry, every entry the listing of the
// same search, page and size gives.
orvo::Error unListIP(const Context& ctx, const std::string& ip, std::string_view kind,
                     const std::string& search, int64_t page, int64_t size);
orvo::Error unListSender(const Context& ctx, const std::string& sender, std::string_view kind,
                         const std::string& search, int64_t page, int64_t size);

struct Listed {
  std::vector<std::string> Items;
  int64_t Total = 0;
};
// The entries that contain search (any case; all for an empty search) and
// their number; with page and size above 0 the page-th slice in text order.
orvo::Result<Listed> listedIPs(const Context& ctx, std::string_view kind,
                               const std::string& search, int64_t page, int64_t size);
orvo::Result<Listed> listedSenders(const Context& ctx, std::string_view kind,
                                   const std::string& search, int64_t page, int64_t size);

// Whether the client address lies in an entry of the list / the sender
// matches a pattern of the list. A failed look-up is logged at debug level
// and answers false.
bool isListedIP(const Context& ctx, const std::string& ip, std::string_view kind);
bool isListedSender(const Context& ctx, const std::string& sender, std::string_view kind);

// Whether the sender (any case) matches one pattern: "*x*" contains x, "*x"
// ends with x, "x*" begins with x, anything else is the address itself; every
// star at both ends goes, so "*" matches all.
bool senderMatchPattern(const std::string& sender, const std::vector<std::string>& patterns);

}  // namespace orvo::engines::mail::smtp::smtpacl
