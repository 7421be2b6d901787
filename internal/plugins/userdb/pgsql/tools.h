// The provider's settings look-up and its password hashing.
#pragma once

#include <memory>
#include <string>

#include "internal/common/trace/error.h"
#include "internal/plugins/userdb/settings.h"

namespace orvo::plugins::userdb::pgsql::tools {

extern const orvo::Error ErrNoSettings;  // "no settings for this source id"

// The source's entry of System.UserDBProviders as it is now, when it is a
// PostgreSQL provider's record.
orvo::Result<std::shared_ptr<ConnParams>> GetSettings(const std::string& sourceID);

// The salted, self-describing hash of the password (yescrypt), with a salt
// of its own for every call.
orvo::Result<std::string> PasswordHash(const std::string& password);

// Whether the password matches the stored text: a salted hash is checked
// with its scheme; 128 lower-case hexadecimal digits are the older unsalted
// SHA-512 form; anything else matches nothing.
bool VerifyPassword(const std::string& password, const std::string& stored);

// Does the work of VerifyPassword for a stored hash of the scheme and cost
// of new hashes, and matches nothing: a login for an address without a user
// takes as long as a wrong password for one with a user.
void VerifyNoUser(const std::string& password);

}  // namespace orvo::plugins::userdb::pgsql::tools
