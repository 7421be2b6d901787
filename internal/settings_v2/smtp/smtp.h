// Settings of the SMTP server and its sender checks.
#pragma once

#include <cstdint>

#include <boost/describe.hpp>

#include "internal/settings_v2/base/value.h"

namespace orvo::settings_v2::smtp {

struct Access {
  base::BoolValue BlackWhiteLists;
  base::StringList FullAllowedHosts;
  base::BoolValue AllowEmptySenderForFullAllowedHosts;
};
BOOST_DESCRIBE_STRUCT(Access, (),
                      (BlackWhiteLists, FullAllowedHosts, AllowEmptySenderForFullAllowedHosts))

struct GreyList {
  base::BoolValue Enable;
  base::IntValue RecordLifetimeHours;
  base::IntValue WhitelistRecordLifetimeHours;
  base::IntValue CleanExpiredGreyRecordsIntervalSec;
  base::StringList SkipDomains;
};
BOOST_DESCRIBE_STRUCT(GreyList, (),
                      (Enable, RecordLifetimeHours, WhitelistRecordLifetimeHours,
                       CleanExpiredGreyRecordsIntervalSec, SkipDomains))

struct DNSBL {
  base::BoolValue Enable;
  base::IntValue ListedAtThreshold;
};
BOOST_DESCRIBE_STRUCT(DNSBL, (), (Enable, ListedAtThreshold))

struct SPF {
  base::BoolValue BlockSpfFailedSenders;
  base::BoolValue AllowSPFNoneOrNeutral;
};
BOOST_DESCRIBE_STRUCT(SPF, (), (BlockSpfFailedSenders, AllowSPFNoneOrNeutral))

struct SMTP {
  base::StringValue ListenIP;
  base::IntValue PlainListenPort;
  base::IntValue SslListenPort;
  base::IntValue MaxClients;
  // Of those, how many one client address may hold at once; 0 or less
  // takes the default (kDefaultMaxClientsPerIP).
  base::IntValue MaxClientsPerIP;
  // Recipients of one transaction; 0 means 1000.
  base::IntValue RecipientLimit;
  // MiB of message text that all sessions together may hold while they
  // receive it; 0 means 256.
  base::IntValue DataMemoryLimit;
  smtp::Access Access;
  smtp::GreyList GreyList;
  smtp::DNSBL DNSBL;
  smtp::SPF SPF;
};
BOOST_DESCRIBE_STRUCT(SMTP, (),
                      (ListenIP, PlainListenPort, SslListenPort, MaxClients, MaxClientsPerIP,
                       RecipientLimit, DataMemoryLimit, Access, GreyList, DNSBL, SPF))

// What a stored settings document without MaxClientsPerIP gets, as much as
// a mail server's client connection count limit usually is.
inline constexpr int64_t kDefaultMaxClientsPerIP = 50;

}  // namespace orvo::settings_v2::smtp
