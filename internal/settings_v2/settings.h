// The settings tree: every setting the nodes of a cluster share, read by every
// subsystem at the moment of use and stored as one JSON document in the
// settings database.
#pragma once

#include <boost/describe.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/guarded.h"
#include "internal/common/trace/error.h"
#include "internal/settings_v2/auth/auth.h"
#include "internal/settings_v2/cals/cals.h"
#include "internal/settings_v2/http/http.h"
#include "internal/settings_v2/imap/imap.h"
#include "internal/settings_v2/lmtp/lmtp.h"
#include "internal/settings_v2/log/log.h"
#include "internal/settings_v2/queue/queue.h"
#include "internal/settings_v2/reports/reports.h"
#include "internal/settings_v2/rules/rules.h"
#include "internal/settings_v2/smtp/smtp.h"
#include "internal/settings_v2/spamav/spamav.h"
#include "internal/settings_v2/srv/srv.h"
#include "internal/settings_v2/system/system.h"
#include "internal/settings_v2/transport_enc/transport_enc.h"
#include "internal/settings_v2/web/web.h"
#include "internal/settings_v2/zarn/zarn.h"
#include "internal/types/mail.h"

namespace orvo::settings_v2 {

// The groups in the order of the stored document. A new tree holds zero
// values everywhere and empty holders; its leaves live as long as the tree.
struct Settings {
  srv::Srv Srv;
  auth::Auth Auth;
  smtp::SMTP SMTP;
  queue::Queue Queue;
  lmtp::LMTP LMTP;
  imap::IMAP IMAP;
  web::Web Web;
  http::HTTP HTTP;
  spamav::SpamAV SpamAV;
  transport_enc::TransportEnc TransportEnc;
  system::System System;
  log::Log Log;
  reports::Reports Reports;
  cals::Calendars Cals;
  zarn::Zarn Zarn;
  rules::AddressRules AddressRules;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (Srv, Auth, SMTP, Queue, LMTP, IMAP, Web, HTTP, SpamAV, TransportEnc, System,
                       Log, Reports, Cals, Zarn, AddressRules))

// The handle of the current pass's tree: S->SMTP.MaxClients.Get(). Init
// replaces the tree whole; a task of a finished pass that still reads keeps
// its old tree alive instead of reading a freed one.
class Tree {
 public:
  Tree() : tree_(std::make_shared<Settings>()) {}
  std::shared_ptr<Settings> operator->() const { return tree_.load(); }
  std::shared_ptr<Settings> get() const { return tree_.load(); }
  void reset(std::shared_ptr<Settings> s) { tree_.store(std::move(s)); }

 private:
  orvo::common::AtomicShared<Settings> tree_;
};

extern Tree S;

// Builds a new, empty tree and makes it S. Takes no lock and sends no token:
// the start loop calls it before anything of the pass uses the settings.
void Init();

// Runs f as one transaction under the write lock: f changes leaves with the
// Tx operations and reads them with TxGet, and must not call any locked
// settings operation (the lock is not re-entrant). One change token follows
// when f returns, however many leaves it changed; when f throws, the lock is
// released, no token is sent and the exception passes on.
void WithTx(const std::function<void()>& f);

// The placeholder host name the defaults give Srv.ServerName, and the two
// large public mail providers that greylisting skips by default.
inline constexpr std::string_view DefaultServerName = "mail.example.com";
inline const std::vector<std::string> DefaultGreyListSkipDomains = {"gmail.com", "yandex.ru"};

// Writes the defaults in one transaction: every key that has a default gets
// it, the System holders are emptied, and every other key keeps what it
// holds. dataDir is the INI "dataDir"; the certificate and key default to
// files in "certs" beside it.
void LoadDefaultSettings(const std::string& dataDir);

// The server-wide address rules decoded from AddressRules.Rules; an empty
// text is an empty list.
orvo::Result<std::vector<types::RuleStruct>> GetParsedAddressGlobalRules();

// The stored document of a tree: two-space indentation, groups in order. The
// caller holds the write lock (the storer) or is the only user of the tree.
orvo::Result<std::string> EncodeDocument(const Settings& s);
// Reads a stored document into the existing tree, keys in document order;
// absent keys keep their values, unknown keys are ignored, and the first
// error stops with what was read before it applied. A null in place of a
// group or a leaf is an error found before anything is read, as a value of
// the wrong type is. Same locking as above.
orvo::Error DecodeDocument(std::string_view doc, Settings& s);

// Whether a stored document holds no settings at all (the empty object a
// new settings database starts with): only such a document gets the
// defaults.
bool IsEmptyDocument(std::string_view doc);

}  // namespace orvo::settings_v2
