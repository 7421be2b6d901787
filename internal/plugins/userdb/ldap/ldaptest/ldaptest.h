// Test support for code that talks to LDAP: the two slapd servers that the
// CTest fixture "slapd" starts for a test run (tests/ldap). Without them the
// tests fail (they never skip): run them through ctest, or point
// ORVO_LDAP_PARAMS at a parameters file.
#pragma once

#include <memory>
#include <string>

#include "internal/plugins/userdb/settings.h"

namespace orvo::plugins::userdb::ldap::ldaptest {

struct Servers {
  std::string Base;             // dc=example,dc=org
  std::string SvcDN;            // the service account
  std::string SvcPassword;      // holds blanks, parentheses, "*" and "\"
  std::string PlainURL;         // ldap://127.0.0.1:port
  std::string TLSURL;           // ldaps://127.0.0.1:port, TLS 1.2 at most
  std::string TLSWrongHostURL;  // the same server under a name its certificate lacks
  std::string CAFile;
  std::string PlainLog;  // the plain server's stats log
  int PlainPid = 0;
  std::string SpareURL;  // a copy of the plain server that one test stops
  int SparePid = 0;
};

// The servers of this run. The first call also makes libldap trust the test
// CA (it must come before any other use of libldap in the process).
const Servers& Get();

// A provider record for the plain server with the fixture's schema: users
// inetOrgPerson with mail, groups groupOfNames with member DNs and memberOf,
// aliases nisMailAlias with rfc822MailMember; no master group, no GAL names.
std::shared_ptr<LdapConnectionParams> Provider(const std::string& sourceID);

// Adds the record to System.UserDBProviders (a fresh tree when asked).
void Register(const std::shared_ptr<LdapConnectionParams>& p);

// The plain server's log as written so far.
std::string LogText();

// Blocks until the plain server's log holds text; false when it does not
// appear while the server keeps writing (it gives up after a long wait).
bool LogHas(const std::string& text);

}  // namespace orvo::plugins::userdb::ldap::ldaptest
