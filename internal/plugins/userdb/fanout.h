// The functions the rest of the server reaches the user directory through:
// each finds the providers of a mail domain and asks them, one after the
// other, every provider call (but those of UserQuotaMB) under a deadline of
// its own, so that a provider that hangs holds a login or a delivery up for
// at most kProviderTimeout. A provider that fails is written to the debug log
// and the next one is asked.
//
// First-success functions end at the first provider with an answer; union
// functions ask every provider and merge the answers (repeats dropped,
// then sorted by byte value where said).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/plugins/userdb/iface.h"

namespace orvo::plugins::userdb {

inline constexpr auto kProviderTimeout = std::chrono::seconds(10);

// The password check over the providers of the username's domain: the first
// provider that accepts answers. No provider accepted: Ok false and no
// error; a wrong password and an unknown user are not told apart.
orvo::Result<AuthResult> Auth(const Context& ctx, const std::string& username,
                              const std::string& password, bool checkMaster);

// The login name of the address's user, lower-cased; "no user with this
// email" when every provider says it does not know it, the first failure
// of a provider when none knows it and one could not be asked.
orvo::Result<std::string> UserByEmail(const Context& ctx, const std::string& email);
// The main address the address stands for, as the provider gave it; the
// failures as UserByEmail.
orvo::Result<std::string> NormalEmail(const Context& ctx, const std::string& email);
// The member addresses of the group of the first provider that knows it,
// sorted; empty without error when none does.
orvo::Result<std::vector<std::string>> GetGroupMembers(const Context& ctx,
                                                       const std::string& domain,
                                                       const std::string& group);
// The address-list entry of the user from the providers that are part of
// the address list; null without error when none has one.
orvo::Result<std::shared_ptr<types::GALObjectInfo>> GetObjectInfo(const Context& ctx,
                                                                  const std::string& domain,
                                                                  const std::string& user);

// Unions, sorted.
orvo::Result<std::vector<std::string>> GetDomainGroupsNames(const Context& ctx,
                                                            const std::string& domain);
orvo::Result<std::vector<std::string>> GetDomainGroupsEmails(const Context& ctx,
                                                             const std::string& domain);
// The groups of the lower-cased address.
orvo::Result<std::vector<std::string>> GetUserGroups(const Context& ctx,
                                                     const std::string& address);

// The address-list entries of the providers that are part of the address
// list, in the order asked; an entry handed out twice is kept once, equal
// entries of different providers all stay. Not sorted.
orvo::Result<std::vector<std::shared_ptr<types::GALObjectInfo>>> GetGALObjects(
    const Context& ctx, const std::string& domain);
// The addresses of GetGALObjects in its order, each once (exact text).
orvo::Result<std::vector<std::string>> GetGALObjectsUniqueEmails(const Context& ctx,
                                                                 const std::string& domain);

// The final delivery addresses of the alias over all local domains, without
// the alias itself. Empty: the address is final or unknown. Never fails;
// what goes wrong is written to the debug log and the address concerned
// kept as final. Each address is expanded at most once per call, so cycles
// in the data end.
orvo::Result<std::vector<std::string>> ExpandAlias(const Context& ctx, const std::string& alias);

// The quota in megabytes of the first provider that knows the user (also a
// negative one), under the caller's context alone. Nobody knows the user:
// -1, with "no user with this email" when checkUser is set.
orvo::Result<std::int64_t> UserQuotaMB(const Context& ctx, const std::string& mailDomain,
                                       const std::string& email, bool checkUser);
// The quota in KiB: UserQuotaMB, or the domain storage's default quota when
// the user has none of its own (a negative quota), times 1024.
orvo::Result<std::int64_t> GetUserQuota(const Context& ctx, const std::string& domain,
                                        const std::string& user, bool checkUser);

}  // namespace orvo::plugins::userdb
