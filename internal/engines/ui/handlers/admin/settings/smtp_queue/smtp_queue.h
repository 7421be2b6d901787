// The delivery queue's pages: its database connection (show, template, test,
// save) and its messages (counters, search and pages, delete and retry of
// one row, of a search's rows or of every row waiting for a retry).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/engines/router/router.h"
#include "internal/types/mail.h"

namespace orvo::engines::ui::handlers::admin::settings::smtp_queue {

using router::Ctx;

// "unknown type"
extern const orvo::Error ErrUnknownType;
// "no delivery queue is open"
extern const orvo::Error ErrNoQueue;

struct queueParams {
  std::string PluginName;
  std::string Host;
  std::int64_t Port = 0;
  std::string Db;
  std::string User;
  std::string Pass;
  std::int64_t MaxConn = 0;
  std::int64_t MaxQueueItems = 0;
};
BOOST_DESCRIBE_STRUCT(queueParams, (),
                      (PluginName, Host, Port, Db, User, Pass, MaxConn, MaxQueueItems))

struct queueSettings {
  std::string Type;
  queueParams ConnParams;
};
BOOST_DESCRIBE_STRUCT(queueSettings, (), (Type, ConnParams))

struct queueItem {
  std::string ID;
  std::string MessageId;
  std::string Sender;
  std::string Receiver;
  std::string Added;
  std::string WillResend;
};
BOOST_DESCRIBE_STRUCT(queueItem, (), (ID, MessageId, Sender, Receiver, Added, WillResend))

struct queueStatus {
  std::int64_t Total = 0;
  std::int64_t New = 0;
  std::int64_t Awaited = 0;
  std::vector<queueItem> Messages;
};
BOOST_DESCRIBE_STRUCT(queueStatus, (), (Total, New, Awaited, Messages))

// A row as the page shows it: times as day.month.year hours:minutes:seconds
// in the local time zone; WillResend is the last try plus the retry delay of
// the row's retry count (the last delay beyond the list), empty for a row
// never tried, without a last try or with no delays.
queueItem ItemOf(const types::QueueItem& row, const std::vector<std::int64_t>& delays);
// Unix seconds as the page writes times.
std::string FormatTime(std::int64_t unixSeconds);

// GET /settings/smtp_queue/settings
orvo::Error Get(Ctx& c);
// GET /settings/smtp_queue/settings/new
orvo::Error New(Ctx& c);
// POST /settings/smtp_queue/settings/check
orvo::Error Check(Ctx& c);
// POST /settings/smtp_queue/settings
orvo::Error Update(Ctx& c);
// GET /settings/smtp_queue/messages
orvo::Error Messages(Ctx& c);
// POST /settings/smtp_queue/messages/delete and .../delete/:id
orvo::Error Delete(Ctx& c);
// POST /settings/smtp_queue/messages/delete_awaiting
orvo::Error DeleteAwaiting(Ctx& c);
// POST /settings/smtp_queue/messages/retry and .../retry/:id
orvo::Error Retry(Ctx& c);

}  // namespace orvo::engines::ui::handlers::admin::settings::smtp_queue
