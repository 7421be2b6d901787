// Copying a set of messages from one folder to another with everything
// stored about them (nothing is parsed again): within one mailbox, between
// mailboxes of one storage database, or across two storage databases of
// the domain.
#pragma once

#include <cstdint>
#include <string>

#include "internal/common/dbi/pgpool/pool.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// Copies the source folder's messages that match setCondList (a condition
// over the message table as m, as the message-set generator writes it), in
// UID order; messages marked deleted only into the recovery folder. Quotas
// are in KiB: unless the destination is shared or uQuota is 0 or less, the
// copy stops before the first message that takes usage plus what was copied
// above uQuota, or, into the trash folder, above trashQuota; what was copied
// until then is committed and the result is 1. Otherwise the result is 0,
// or an error with nothing copied.
orvo::Result<int> ImapCopyMessageSet(const Context& ctx, Pool& pools, const std::string& domain,
                                     const std::string& srcPrefix, const std::string& dstPrefix,
                                     const std::string& srcName, const std::string& dstName,
                                     std::int64_t usage, std::int64_t uQuota,
                                     std::int64_t trashQuota, const std::string& trashName,
                                     const std::string& setCondList, bool dstShared,
                                     bool dstRecovery);

// The flags of the copy: the source message's flag names found or made in
// the destination mailbox (\Deleted left out for the recovery folder).
// Sets needRecalcUnseen when the message was not seen and needRecalcDeleted
// when it had \Deleted; never clears them.
orvo::Error CopyMsgFlags(const Context& ctx, common::dbi::pgpool::Tx& srcTx,
                         common::dbi::pgpool::Tx& dstTx, const std::string& srcPrefix,
                         std::int64_t srcMsgId, const std::string& dstPrefix, std::int64_t dstMsgId,
                         bool dstRecovery, bool& needRecalcUnseen, bool& needRecalcDeleted);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
