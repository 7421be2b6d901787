/*
 * Reads the parameters of the running test servers from a file and builds provider records and log
 * checks from them. The file is read once, at the first Get(), and everything else here that needs
 * a server goes through that one copy. Register() writes to the global settings tree, which must
 * exist by then.
 */
#include "internal/plugins/userdb/ldap/ldaptest/ldaptest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/settings_v2/settings.h"

namespace orvo::plugins::userdb::ldap::ldaptest {

namespace {

// A missing file is reported as a test failure and gives empty fields instead of ending the
// process. A key absent from the file likewise becomes an empty string through kv[].
Servers Load() {
  const char* env = std::getenv("ORVO_LDAP_PARAMS");
  // An environment variable that is set but empty counts as unset, and the path built into the
  // program is used.
  std::string path = env && *env ? env : ORVO_LDAPTEST_PARAMS;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "no LDAP test servers: " << path
                  << " is missing (run the tests through ctest, fixture slapd)";
    return {};
  }
  std::map<std::string, std::string> kv;
  for (std::string line; std::getline(in, line);) {
    // Only the first "=" splits the line, so "base=dc=example,dc=org" gives the key "base" and the
    // value "dc=example,dc=org". Lines without one are skipped.
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  Servers s;
  s.Base = kv["base"];
  s.SvcDN = kv["svc_dn"];
  s.SvcPassword = kv["svc_password"];
  s.PlainURL = "ldap://127.0.0.1:" + kv["plain_port"];
  s.TLSURL = "ldaps://127.0.0.1:" + kv["tls_port"];
  s.TLSWrongHostURL = "ldaps://127.0.0.2:" + kv["tls_port"];
  s.CAFile = kv["ca_file"];
  s.PlainLog = kv["plain_log"];
  // When the pid file cannot be read, the pid stays 0.
  std::ifstream pid(kv["plain_pid"]);
  pid >> s.PlainPid;
  s.SpareURL = "ldap://127.0.0.1:" + kv["spare_port"];
  std::ifstream spare(kv["spare_pid"]);
  spare >> s.SparePid;
  // libldap reads its environment once, at its first use.
  setenv("LDAPTLS_CACERT", s.CAFile.c_str(), 1);
  return s;
}

}  // namespace

const Servers& Get() {
  // A function-local static is initialised once even if several threads call together, so the
  // environment is also set only once.
  static const Servers s = Load();
  return s;
}

// Each call makes a new record, so a test may change its own freely; only the server parameters
// are shared.
std::shared_ptr<LdapConnectionParams> Provider(const std::string& sourceID) {
  const Servers& s = Get();
  auto p = std::make_shared<LdapConnectionParams>();
  p->PluginName = "ldapUserDB";
  p->PluginDesc = "LDAP User DB";
  p->SourceID = sourceID;
  p->MailDomain = "example.org";
  p->Name = "directory " + sourceID;
  p->CacheTTL = 10;
  p->GALCacheTTL = 1440;
  p->ConnectTLSMinVer = "1.3";
  p->ConnectURIs = {s.PlainURL};
  p->ConnectBindDN = s.SvcDN;
  p->ConnectPassword = s.SvcPassword;
  p->ConnectBaseDN = s.Base;
  p->UserObjectclass = "inetOrgPerson";
  p->UserMailAttr = "mail";
  p->UserQuotaAttr = "employeeNumber";
  p->MemberofAttr = "memberOf";
  p->EmailGroups = true;
  p->GroupObjectclass = "groupOfNames";
  p->GroupNameAttr = "cn";
  p->GroupMailAttr = "mail";
  p->GroupMemberAttr = "member";
  p->GroupMemberDn = true;
  p->UserRDNAttr = "uid";
  p->EmailRedirect = true;
  p->AliasObjectclass = "nisMailAlias";
  p->AliasMailAttr = "mail";
  p->AliasRedirectAttr = "rfc822MailMember";
  p->EmailAlternate = true;
  p->AlternateMailAttr = "carLicense";
  p->MasterUserGroupNameAttr = "cn";
  return p;
}

void Register(const std::shared_ptr<LdapConnectionParams>& p) {
  // The source ID is the key under which the plugin later finds the record.
  settings_v2::S->System.UserDBProviders.SetUserDB(p->SourceID, p);
}

std::string LogText() {
  std::ifstream in(Get().PlainLog);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool LogHas(const std::string& text) {
  // Up to 600 tries with 50 ms between them make about 30 seconds. The whole log is read again
  // each time, so text written before the call counts as well.
  for (int i = 0; i < 600; ++i) {
    if (LogText().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace orvo::plugins::userdb::ldap::ldaptest
