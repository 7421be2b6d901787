// The webmail's provider over the server's own mail storage: mail is read
// and changed through the per-user mailbox layer, sent through the outgoing
// rules into the delivery queue, and logins are web login sessions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/engines/zarn/providers/providers.h"

namespace orvo::engines::zarn::providers::direct {

// The flags of a saved draft.
inline constexpr const char* draftFlags = "\\Draft \\Seen";

// "can't move from recovery folder".
extern const orvo::Error ErrMoveFromRecovery;
// "settings is nil": a login without a settings database.
extern const orvo::Error ErrSettingsIsNil;

// Refuses a From, To or Cc entry of the send form that is not exactly one
// address: such an entry is written into the header as it is, so line
// breaks or a second address in it would be header lines or recipients the
// user never saw.
orvo::Error CheckAddressEntry(std::string_view field, const std::string& entry);

class Provider : public providers::Provider {
 public:
  orvo::Error CheckRemoteConnection(const Context& ctx, const std::string& connString) override;
  orvo::Error CopyMails(const Context& ctx, const std::string& domain, const std::string& user,
                        const CopyMoveReq& req) override;
  orvo::Error CreateFolder(const Context& ctx, const std::string& domain, const std::string& user,
                           const std::string& name, const std::string& rootFolderKey) override;
  orvo::Error DeleteFolder(const Context& ctx, const std::string& domain, const std::string& user,
                           const std::string& folderKey) override;
  orvo::Result<std::vector<common::rawmessage::Address>> GetContactsAutocomplete(
      const Context& ctx, const std::string& domain, const std::string& user,
      const std::string& q) override;
  orvo::Result<std::optional<DesktopSettings>> GetDesktopSettings() override;
  orvo::Result<FolderMails> GetFolderMails(const Context& ctx, const std::string& domain,
                                           const std::string& user, const MailsReq& req) override;
  orvo::Result<std::vector<types::zarn::MailboxFolder>> GetFolders(
      const Context& ctx, const std::string& domain, const std::string& user) override;
  orvo::Result<types::zarn::MailboxMailContent> GetMail(const Context& ctx,
                                                        const std::string& domain,
                                                        const std::string& user, int64_t id,
                                                        const std::string& folderKey) override;
  orvo::Result<Attachment> GetMailAttachment(const Context& ctx, const std::string& domain,
                                             const std::string& user, int64_t messageID,
                                             const std::vector<int>& section,
                                             const std::string& folderKey) override;
  orvo::Result<std::optional<DesktopAuthData>> GetSecretAuthData() override;
  orvo::Result<ServerSettings> GetServerSettings(const Context& ctx,
                                                 const std::string& domain) override;
  orvo::Result<types::zarn::UserSettings> GetUserSettings(const Context& ctx,
                                                          const std::string& domain,
                                                          const std::string& user) override;
  orvo::Result<types::AuthSession> Login(const Context& ctx, const std::string& username,
                                         const std::string& password, const std::string& ip,
                                         const std::string& fingerprint) override;
  orvo::Error Logout(const Context& ctx, const std::string& refreshToken) override;
  orvo::Error MoveMails(const Context& ctx, const std::string& domain, const std::string& user,
                        const CopyMoveReq& req, bool skipCopy) override;
  RefreshResult Refresh(const Context& ctx, const std::string& refreshToken, const std::string& ip,
                        const std::string& fingerprint) override;
  orvo::Error SaveDraft(const Context& ctx, const std::string& domain, const std::string& user,
                        const MailboxNewMail& payload,
                        const std::vector<UploadedFile>& files) override;
  orvo::Error SendMail(const Context& ctx, const std::string& domain, const std::string& user,
                       const MailboxNewMail& payload,
                       const std::vector<UploadedFile>& files) override;
  orvo::Error SetDelete(const Context& ctx, const std::string& domain, const std::string& user,
                        const DeleteReq& req) override;
  orvo::Error SetDesktopSettings(const DesktopSettings& settings) override;
  orvo::Error SetFlag(const Context& ctx, const std::string& domain, const std::string& user,
                      const FlagReq& req) override;
  orvo::Error SetSeen(const Context& ctx, const std::string& domain, const std::string& user,
                      const FlagReq& req) override;
  orvo::Error SetUserSettings(const Context& ctx, const std::string& domain,
                              const std::string& user,
                              const types::zarn::UserSettings& settings) override;
  orvo::Result<std::string> TestMailboxInfo(const Context& ctx, const std::string& domain,
                                            const std::string& user) override;
  Type GetType() override { return kTypeDirect; }

  orvo::Error SetSecretAuthData(const DesktopAuthData& authData);
};

}  // namespace orvo::engines::zarn::providers::direct
