/*
 * Resolves a login sent by a client into the mailbox to open, and decodes SASL answers. AuthHelper
 * normalises the login, checks the credentials through authFunc, finds the mailbox owner through
 * findUserFunc, and then asks the mail storage whether the mailbox may be opened. DirectoryAuth
 * and DirectoryFindUser fit the shape of those two callbacks and forward to the user directory.
 * Each step can end the login, and later steps rely on the earlier ones having passed.
 */
#include "internal/engines/auth/auth.h"

#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/base64.h"
#include "internal/common/util/idna.h"
#include "internal/common/util/text.h"
#include "internal/common/util/tools/tools.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::auth {

namespace trace = common::trace;
namespace util = common::util;
namespace mailstorage = plugins::mailstorage;
namespace userdb = plugins::userdb;
using settings_v2::S;

const orvo::Error ErrInvalidMasterUserLoginFormat =
    orvo::NewError("invalid master user login format");
const orvo::Error ErrInvalidMasterUserDomain = orvo::NewError("invalid master user domain");
const orvo::Error ErrAuthFailed = orvo::NewError("auth failed");
const orvo::Error ErrMasterUserMailboxNotFound =
    orvo::NewError("user mailbox for master-user not found");
const orvo::Error ErrUserArchived = orvo::NewError("user is archived");
const orvo::Error ErrMasterUserNoSharedAccess =
    orvo::NewError("shared access for master-user not found");

namespace {

// The login lower-cased with its domain in Unicode, as the directory and
// the storage know it.
orvo::Result<std::string> NormalLogin(std::string_view login) {
  // Logins that differ only in case, or in the ASCII or Unicode spelling of the domain, come out
  // the same, which the domain comparison in AuthHelper relies on.
  auto u = util::IdnaAddressDomainToUnicode(util::ToLower(login));
  if (!u) return trace::Failure(u);
  return u;
}

}  // namespace

orvo::Result<userdb::AuthResult> DirectoryAuth(const Context& ctx, const std::string& login,
                                               const std::string& credentials, bool isMasterLogin) {
  auto r = userdb::Auth(ctx, login, credentials, isMasterLogin);
  if (!r) return trace::Failure(r);
  return r;
}

orvo::Result<std::string> DirectoryFindUser(const Context& ctx, const std::string& address) {
  auto r = userdb::UserByEmail(ctx, address);
  if (!r) return trace::Failure(r);
  return r;
}

orvo::Result<LoginResult> AuthHelper(const Context& ctx, const std::string& user,
                                     const std::string& credentials, const AuthFunc& authFunc,
                                     const FindUserFunc& findUserFunc) {
  std::string sep = S->Auth.MasterUserSep.Get();
  // An empty separator would be found in every login and split each into
  // single characters; it means that no master-user form is in use.
  bool masterLogin = !sep.empty() && user.find(sep) != std::string::npos;

  LoginResult out;
  std::string mailbox;
  std::string authLogin = user;
  if (masterLogin) {
    std::string_view rest = user;
    auto first = rest.substr(0, rest.find(sep));
    rest.remove_prefix(first.size() + sep.size());
    auto second = rest.substr(0, rest.find(sep));
    auto mailboxLogin = util::TrimSpace(first);
    auto masterPart = util::TrimSpace(second);
    // Tested after trimming, so "*boss" and "box* " are both refused.
    if (mailboxLogin.empty() || masterPart.empty())
      return trace::Failure(ErrInvalidMasterUserLoginFormat);
    auto m = NormalLogin(mailboxLogin);
    if (!m) return trace::Failure(m);
    mailbox = *m;
    // Keeps the master's name as the client wrote it, apart from the trimming; only the copy in
    // authLogin is normalised below.
    out.MasterUser = std::string(masterPart);
    authLogin = out.MasterUser;
  }
  auto login = NormalLogin(authLogin);
  if (!login) return trace::Failure(login);
  authLogin = *login;

  // Both sides are normalised by now, so the domains can be compared as plain text. A refused pair
  // never reaches authFunc.
  if (masterLogin && !S->Auth.AllowCrossDomainSharedAccess.Get() &&
      util::tools::SplitEmail(authLogin).Domain != util::tools::SplitEmail(mailbox).Domain)
    return trace::Failure(ErrInvalidMasterUserDomain);

  // Comes before the look-up of the mailbox, so wrong credentials give the same refusal whether or
  // not the mailbox exists. For a master login the credentials are the master's, not the mailbox
  // owner's.
  auto authed = authFunc(ctx, authLogin, credentials, masterLogin);
  if (!authed) return trace::Failure(authed);
  if (!authed->Ok) return trace::Failure(ErrAuthFailed);

  auto found = findUserFunc(ctx, masterLogin ? mailbox : authLogin);
  if (!found) return trace::Failure(found);
  // The look-up reports an unknown user as an empty address, not as an error. A plain login ends
  // with this same refusal.
  if (found->empty()) return trace::Failure(ErrMasterUserMailboxNotFound);
  out.User = *found;

  if (auto err = mailstorage::PrepareInbox(ctx, out.User)) return trace::Failure(err);

  // IsMaster is the directory's answer, not the form of the login: such a user also gets into an
  // archived mailbox, others do not.
  if (!authed->IsMaster) {
    auto archived = mailstorage::CheckMailboxArchived(ctx, out.User);
    if (!archived) return trace::Failure(archived);
    if (*archived) return trace::Failure(ErrUserArchived);
  }

  // A directory master needs no sharing. For anyone else using the master form, one grant to the
  // login itself or to one of its groups is enough, so all of them are passed together.
  if (masterLogin && !authed->IsMaster) {
    auto groups = userdb::GetUserGroups(ctx, authLogin);
    if (!groups) return trace::Failure(groups);
    auto candidates = *groups;
    candidates.push_back(authLogin);
    auto shared = mailstorage::CheckMailboxSharedAccess(ctx, out.User, candidates);
    if (!shared) {
      common::journal::Debug(fmt::format(
          "CheckMailboxSharedAccess failed. returnUser: '{}', user: '{}', groupsCount: {}",
          out.User, authLogin, groups->size()));
      return trace::Failure(shared);
    }
    if (!*shared) return trace::Failure(ErrMasterUserNoSharedAccess);
  }
  return out;
}

orvo::Result<std::string> DecodeSaslAnswer(std::string_view text) {
  // The two alphabets differ only in their last two characters, so a text with neither "-" nor "_"
  // can be read as standard base64.
  auto alphabet = text.find_first_of("-_") != std::string_view::npos
                      ? common::util::Base64Alphabet::URL
                      : common::util::Base64Alphabet::Std;
  std::string out;
  if (auto err = common::util::Base64Decode(text, out, alphabet)) return trace::Failure(err);
  return out;
}

}  // namespace orvo::engines::auth
