// The administrator's pages for the mailboxes of one mail domain: the list
// with message count, sizes and quota use, deletion, emptying of recovery
// folders, the archived flag, Maildir export, rename, and the move to
// another storage database of the domain. Long work goes through the
// background task queue when it is usable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/jsoncodec/fields.h"
#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"
#include "internal/types/directory.h"

namespace orvo::engines::ui::handlers::admin::domains::mailstorage::mailboxes {

using router::Ctx;

// One item of the list: the registry row with its figures, which are null
// when they could not be read.
struct Mailbox {
  types::Mbox Mbox;
  std::optional<std::int64_t> Count;
  std::optional<std::string> Size;
  std::optional<std::string> Quota;
  std::optional<std::string> QuotaUsed;
  std::optional<std::string> RecoverySize;
};
BOOST_DESCRIBE_STRUCT(Mailbox, (), (Mbox, Count, Size, Quota, QuotaUsed, RecoverySize))
ORVO_FIELDS(Mailbox, {"Mbox", "", "", common::jsoncodec::Inline})

struct listing {
  std::string Type;
  std::vector<Mailbox> Mailboxes;
  std::vector<std::string> MultistorageAccessKeys;
};
BOOST_DESCRIBE_STRUCT(listing, (), (Type, Mailboxes, MultistorageAccessKeys))

struct exportStart {
  std::string TargetFolder;
};
BOOST_DESCRIBE_STRUCT(exportStart, (), (TargetFolder))

// GET /domains/:domain/mailstorage/mailboxes?search=&access_key=&page=&size=
orvo::Error Get(Ctx& c);
// DELETE /domains/:domain/mailstorage/mailboxes?email=&search=&accessKey=
orvo::Error Delete(Ctx& c);
// POST /domains/:domain/mailstorage/mailboxes/clear_recovery?email=&search=&accessKey=
orvo::Error ClearRecovery(Ctx& c);
// POST /domains/:domain/mailstorage/mailboxes/set_archive?email=&archive=
orvo::Error SetArchive(Ctx& c);
// GET and POST /domains/:domain/mailstorage/mailboxes/:email/export
orvo::Error GetExport(Ctx& c);
orvo::Error StartExport(Ctx& c);
// POST /domains/:domain/mailstorage/mailboxes/:email/rename?to=
orvo::Error RenameMailbox(Ctx& c);
// POST and GET /domains/:domain/mailstorage/mailboxes/:email/change_storage
orvo::Error StartChangeStorage(Ctx& c);
orvo::Error GetChangeStorage(Ctx& c);

// The figures of one item as the list writes them: sizes in bytes, the
// quota in MB.
struct Figures {
  std::string Size, Quota, QuotaUsed, RecoverySize;
};
Figures FormatFigures(std::int64_t bytes, std::int64_t recoveryBytes, std::int64_t quotaMB);

// The boolean spellings the archive flag takes as true.
bool ParseArchive(const std::string& v);

}  // namespace orvo::engines::ui::handlers::admin::domains::mailstorage::mailboxes
