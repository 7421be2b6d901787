// Stand-in plugins for the tests of logins and their policies: the base
// interface answered with a name, and the directory and storage operations a
// login never calls refused with "not used". A test derives its directory and
// storage from these and answers what its login asks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/base/plugin.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/userdb/iface.h"

namespace orvo::testsupport {

// What the base interface asks of a stand-in plugin.
template <class Iface>
class Named : public Iface {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  orvo::Result<std::string> GetDesc(const common::Context&) override { return name_; }
  std::shared_ptr<common::jsoncodec::Codable> GetEmptySettings() override { return nullptr; }
  orvo::Result<std::string> GetName(const common::Context&) override { return name_; }
  orvo::Result<int64_t> GetPType(const common::Context&) override { return 0; }
  bool Init(const common::Context&) override { return true; }

 private:
  std::string name_;
};

// A user directory for logins: Auth, UserByEmail and GetUserGroups are the
// test's; every other lookup is refused.
class DirectoryStandIn : public Named<plugins::userdb::Groups>,
                         public plugins::userdb::Login,
                         public plugins::userdb::Addresses {
 public:
  using Items = std::vector<std::string>;
  using Named::Named;
  orvo::Result<std::string> NormalEmail(const common::Context&, const std::string&,
                                        const std::string&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Result<Items> ExpandAlias(const common::Context&, const std::string&,
                                  const std::string&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Result<int64_t> UserQuotaMB(const common::Context&, const std::string&,
                                    const std::string&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Result<Items> GetGroupMembers(const common::Context&, const std::string&,
                                      const std::string&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Result<Items> GetGroupEmailList(const common::Context&, const std::string&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Result<Items> GetGroupNameList(const common::Context&, const std::string&) override {
    return Fail(orvo::NewError("not used"));
  }
  orvo::Result<bool> UserIsMemberOfGroup(const common::Context&, const std::string&,
                                         const std::string&, const std::string&) override {
    return Fail(orvo::NewError("not used"));
  }
};

// The mailbox and delegation facets of a storage for logins: the test's
// storage answers the archive and delegation checks, GetPrefix and
// PrepareInbox; changes and lists are refused.
class MailboxFacetsStandIn : public plugins::base::Plugin,
                             public plugins::mailstorage::Mailboxes,
                             public plugins::mailstorage::Delegation {
 public:
  orvo::Error SetMailboxArchived(const common::Context&, const std::string&, const std::string&,
                                 bool) override {
    return orvo::NewError("not used");
  }
  orvo::Error AddMailboxSharedAccess(const common::Context&, const std::string&, const std::string&,
                                     const std::string&, const std::string&) override {
    return orvo::NewError("not used");
  }
  orvo::Error DeleteMailboxSharedAccess(const common::Context&, const std::string&,
                                        const std::string&, const std::string&, const std::string&,
                                        const std::string&) override {
    return orvo::NewError("not used");
  }
  orvo::Result<plugins::mailstorage::Page<std::string>> MailboxSharedAccessList(
      const common::Context&, const std::string&, const std::string&, const std::string&,
      const types::Pagination&) override {
    return Fail(orvo::NewError("not used"));
  }
};

}  // namespace orvo::testsupport
