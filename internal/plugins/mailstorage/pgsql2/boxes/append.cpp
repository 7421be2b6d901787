#include "internal/plugins/mailstorage/pgsql2/boxes/append.h"

#include <fmt/format.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/unavailable.h"
#include "internal/common/util/mailnet/utf8conv.h"
#include "internal/plugins/mailstorage/pgsql2/boxes/folder.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "internal/plugins/mailstorage/pgsql2/settings/settings.h"
#include "internal/plugins/mailstorage/pgsql2/sql/append.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/tools/tools.h"
#include "internal/types/imapview/text_parts.h"

namespace orvo::plugins::mailstorage::pgsql2::boxes {

namespace trace = common::trace;
namespace mailnet = common::util::mailnet;

const orvo::Error ErrInvalidMailbox = orvo::NewError("invalid mailbox");

orvo::Result<std::string> AddMsg(const common::Context& ctx, pool::Pool& p,
                                 const std::string& domain, const std::string& user,
                                 const std::string& prefix, const std::string& folderName,
                                 std::shared_ptr<types::MessageReaderWriter> rw,
                                 std::chrono::system_clock::time_point date) {
  sql::NewMsg m;
  // Where the registry lies beside the mailbox's tables, the append's
  // transaction tests it; elsewhere it is tested here first.
  if (sql::RegistryBesideMailbox(ctx, p, domain, prefix)) {
    m.registeredEmail = user;
  } else {
    auto found = sql::MboxRegistered(ctx, p, domain, user);
    if (!found && trace::Is(found.error(), common::ErrUnavailable)) return trace::Failure(found);
    if (!found) common::journal::Debug(found.error());
    if (!found || !*found) return trace::Failure(ErrInvalidMailbox);
  }
  m.flagsL = rw->GetFlags();
  if (auto pos = rw->Seek(0, 0); !pos) return trace::Failure(pos);

  // A derivation that reads the body consumes it: the header rows, the
  // text parts and the two body structures read it once each (the
  // structures together); the envelope and the subject need the header
  // alone, which stays parsed when the body has been read.
  auto msg = imap_tools::GetRawImapMessage(ctx, rw);
  if (!msg) return trace::Failure(msg);
  auto parts = imap_tools::GetPartsHeaders(ctx, **msg);
  m.headerRoots = std::move(parts.Paths);
  m.headerItems = std::move(parts.Items);
  auto header = (*msg)->GetHeader();
  m.eFields = imap_tools::EnvelopeFields(ctx, *header);

  if (auto textMsg = imap_tools::GetRawImapMessage(ctx, rw); textMsg)
    m.textParts = types::imapview::MsgDecodedTextParts(ctx, **textMsg);
  else
    common::journal::Debug(textMsg.error());

  auto structMsg = imap_tools::GetRawImapMessage(ctx, rw);
  if (!structMsg) return trace::Failure(structMsg);
  auto structs = imap_tools::ToolBodyStructs(ctx, **structMsg);
  m.bStruct = std::move(structs.Body);
  m.bStructExt = std::move(structs.BodyStructure);

  auto size = rw->Size();
  if (!size) return trace::Failure(size);
  m.size = *size;
  if (auto pos = rw->Seek(0, 0); !pos) return trace::Failure(pos);
  auto body = rw->ReadAll();
  if (!body) return trace::Failure(body);
  m.body = std::move(*body);

  // An empty sort subject when its charset cannot be told.
  auto subject = mailnet::ToUtf8(imap_tools::DecodeWordsTolerant(header->Get("Subject")));
  if (!subject.err) m.subject = std::move(subject.text);

  // Shared folders count towards nobody's quota.
  auto& params = rw->Params();
  if (auto it = params.find(types::kAppendQuotaKiB);
      it != params.end() && prefix != tools::SharedFoldersPrefix) {
    if (const auto* quota = std::any_cast<std::int64_t>(&it->second); quota && *quota > 0) {
      auto recovery = settings::GetRecoveryUtf7Name(domain);
      if (!recovery) return trace::Failure(recovery);
      m.quotaKiB = *quota;
      m.recoveryName = *recovery;
    }
  }

  m.dateTs = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
  if (auto err = sql::AddMsg(ctx, p, domain, prefix, folderName, m)) {
    if (trace::Is(err, sql::ErrAppendNotRegistered)) return trace::Failure(ErrInvalidMailbox);
    if (trace::Is(err, sql::ErrAppendNoFolder)) return trace::Failure(ErrMailboxDoesNotExist);
    return trace::Failure(err);
  }
  return std::string();
}

}  // namespace orvo::plugins::mailstorage::pgsql2::boxes
