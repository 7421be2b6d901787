// Permanent deletion of the messages of a domain that match a filter: the
// check of the filter, its statement over one mailbox, the deletion with the
// folders' counters recomputed, and the walks over the domain's mailboxes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/common/dbi/gq/gq.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/types/directory.h"
#include "internal/types/mail.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// The filter checked and turned into the statement that selects the ids
// of the matching messages of the mailbox (in every folder, rows marked
// deleted included). Operators are taken from fixed lists and dates and
// sizes are written as parsed numbers; texts, header names and the score go
// as parameters. spamHeader names the header that holds the spam score.
orvo::Result<common::dbi::gq::RawDataset> PermDeletionQuery(const std::string& prefix,
                                                            const types::RuleConditionStruct& cond,
                                                            const std::string& spamHeader);
// The filter as the log line shows it: "(date = 2024-05-01) and (size > 100K)".
std::string PermDeletionFilterText(const types::RuleConditionStruct& cond);

// The ids of the mailbox's messages that match.
orvo::Result<std::vector<std::int64_t>> findMailsForPermDeletionRoutine(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const types::MailsPermDeletionInfo& info);
// Deletes the messages in one transaction (1000 ids per statement) and
// recomputes the counters and numbers of every folder they were in.
orvo::Error permDeleteRoutine(const Context& ctx, Pool& p, const std::string& domain,
                              const std::string& prefix, const std::vector<std::int64_t>& ids);

// Called after each mailbox; an error stops the walk.
using PermFindProgress = std::function<orvo::Error()>;
using PermDeleteProgress = std::function<orvo::Error(std::int64_t deleted)>;

// The number of matches by table prefix over the domain's mailboxes that are
// not archived, at most 10 searched at once; mailboxes without a match are
// left out. The first failure ends the walk: mailboxes not yet started are
// not searched.
orvo::Result<std::map<std::string, std::int64_t>> FindMailsForPermDeletion(
    const Context& ctx, Pool& p, const std::string& domain,
    const types::MailsPermDeletionInfo& info, const PermFindProgress& progress);
// Prepares each mailbox, then searches it again and deletes what matches,
// at most 10 at once. The first failure ends the walk: mailboxes not yet
// started are left alone.
orvo::Error MailPermDelete(const Context& ctx, Pool& p, const std::string& domain,
                           const std::vector<std::string>& prefixes,
                           const types::MailsPermDeletionInfo& info,
                           const PermDeleteProgress& progress);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
