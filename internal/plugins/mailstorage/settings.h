// The storage settings of a mail domain: one entry of System.MailStorages
// each, typed by the plugin its PluginName names. A new record is empty; the
// plugin's GetEmptySettings fills in its defaults.
#pragma once

#include <boost/describe.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/types/imap.h"
#include "internal/types/mail.h"

namespace orvo::plugins::mailstorage {

// One further storage database of a domain.
struct MultiStorageParams {
  std::string AccessKey;  // unique among the domain's databases
  std::string Host;
  std::int64_t Port = 0;
  std::string MboxesDb;
  std::string User;
  std::string Pass;
  std::int64_t MaxConn = 0;
  std::string MailboxDistributionPattern;
};
BOOST_DESCRIBE_STRUCT(MultiStorageParams, (),
                      (AccessKey, Host, Port, MboxesDb, User, Pass, MaxConn,
                       MailboxDistributionPattern))

struct StorageParams : common::jsoncodec::CodableRecord<StorageParams>,
                       types::MailStorageMetaHolder,
                       types::DomainHolder {
  std::string PluginName;
  std::string PluginDesc;
  std::string Domain;
  // Identifier of the main database among the domain's databases, written
  // into the mailbox registry.
  std::string AccessKey;
  std::string MailboxDistributionPattern;
  std::string Host;
  std::int64_t Port = 0;
  std::string MboxesDb;
  std::string User;
  std::string Pass;
  std::int64_t MaxConn = 0;
  bool RecoveryEnabled = false;
  // Relay for the domain's outgoing mail; null when none.
  std::shared_ptr<types::SmartHost> SmartHost;
  std::int64_t DefaultUserQuota = 0;      // megabytes
  std::int64_t TrashAdditionalQuota = 0;  // megabytes
  std::int64_t QuotaNotifyThreshold = 0;  // percent
  std::vector<MultiStorageParams> MultiStorageConnects;
  // Set until an administrator saves the domain's storage settings.
  bool StorageNotReady = false;
  std::string SharedRoot;
  std::string Archive;
  std::string Drafts;
  std::string Junk;
  std::string Sent;
  std::string Trash;
  std::string Recovery;

  std::string GetDomain() const override;
  std::string GetPluginDesc() const override;
  std::string GetPluginName() const override;
  void SetDomain(const std::string& v) override;
  void SetPluginDesc(const std::string& v) override;
  void SetPluginName(const std::string& v) override;
};
BOOST_DESCRIBE_STRUCT(StorageParams, (),
                      (PluginName, PluginDesc, Domain, AccessKey, MailboxDistributionPattern, Host,
                       Port, MboxesDb, User, Pass, MaxConn, RecoveryEnabled, SmartHost,
                       DefaultUserQuota, TrashAdditionalQuota, QuotaNotifyThreshold,
                       MultiStorageConnects, StorageNotReady, SharedRoot, Archive, Drafts, Junk,
                       Sent, Trash, Recovery))

}  // namespace orvo::plugins::mailstorage
