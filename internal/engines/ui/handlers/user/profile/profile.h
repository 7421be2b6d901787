// The logged-in user's profile page: the server name, ports, TLS and login
// for mail clients, the CalDAV and CardDAV addresses, the webmail addresses
// while the webmail runs, and the size of the mailbox.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::ui::handlers::user::profile {

using router::Ctx;

struct DavBlock {
  std::string BooksUrl;
  std::string CalsUrl;
  std::string Login;
};
BOOST_DESCRIBE_STRUCT(DavBlock, (), (BooksUrl, CalsUrl, Login))

struct MailBlock {
  std::string Server;
  std::int64_t Port = 0;
  std::string SSL;
  std::string Login;
};
BOOST_DESCRIBE_STRUCT(MailBlock, (), (Server, Port, SSL, Login))

struct MailboxBlock {
  std::int64_t Count = 0;
  std::string Size;
  std::string User;
};
BOOST_DESCRIBE_STRUCT(MailboxBlock, (), (Count, Size, User))

struct ClientBlock {
  std::string WebUrl;
  std::string DesktopUrl;
};
BOOST_DESCRIBE_STRUCT(ClientBlock, (), (WebUrl, DesktopUrl))

struct profile {
  user::profile::DavBlock DavBlock;
  MailBlock SmtpBlock;
  MailBlock ImapBlock;
  std::optional<user::profile::MailboxBlock> MailboxBlock;
  std::optional<user::profile::ClientBlock> ClientBlock;
};
BOOST_DESCRIBE_STRUCT(profile, (), (DavBlock, SmtpBlock, ImapBlock, MailboxBlock, ClientBlock))

// GET /profile
orvo::Error Get(Ctx& c);

// The page for the address from the settings as they are; the mailbox block
// is left to the caller.
profile Build(const std::string& user);
// "%.2f MB" of a size in bytes.
std::string SizeText(std::int64_t bytes);

}  // namespace orvo::engines::ui::handlers::user::profile
