// Settings of the delivery queue and of its delivery to remote servers.
#pragma once

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::queue {

// Outgoing delivery to remote servers.
struct SendMessages {
  base::StringValue RemoteTLSMinVer;
  base::BoolValue UseOnlySecureCiphers;
  base::StringList AllowPlainTransferForDomains;
  base::IntValue TimeoutSec;
};
BOOST_DESCRIBE_STRUCT(SendMessages, (),
                      (RemoteTLSMinVer, UseOnlySecureCiphers, AllowPlainTransferForDomains,
                       TimeoutSec))

struct Queue {
  base::IntValue ConcurrentJobs;
  base::IntValue JobTtlMinutes;
  // Delays between delivery attempts, in seconds.
  base::IntList RetryStrategy;
  queue::SendMessages SendMessages;
};
BOOST_DESCRIBE_STRUCT(Queue, (), (ConcurrentJobs, JobTtlMinutes, RetryStrategy, SendMessages))

}  // namespace orvo::settings_v2::queue
