// The settings records of the user-directory providers: one entry of
// System.UserDBProviders each, typed by the plugin its PluginName names. A new
// record is empty; the plugin's GetEmptySettings fills in its defaults.
#pragma once

#include <boost/describe.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/types/imap.h"

namespace orvo::plugins::userdb {

// The six fields every provider record begins with, and the accessors that
// let code outside a plugin read and set them without knowing the record.
struct ProviderFields : types::UserDBProviderMetaHolder, types::SourceIDHolder {
  std::string PluginName;
  std::string PluginDesc;
  std::string SourceID;
  std::string MailDomain;
  std::string Name;
  bool UseInGal = false;

  std::string GetDomain() const override;
  std::string GetName() const override;
  std::string GetPluginDesc() const override;
  std::string GetPluginName() const override;
  std::string GetSourceID() const override;
  bool GetUseInGal() const override;
  void SetDomain(const std::string& v) override;
  void SetName(const std::string& v) override;
  void SetPluginDesc(const std::string& v) override;
  void SetPluginName(const std::string& v) override;
  void SetSourceID(const std::string& v) override;
  void SetUseInGal(bool v) override;
};
BOOST_DESCRIBE_STRUCT(ProviderFields, (),
                      (PluginName, PluginDesc, SourceID, MailDomain, Name, UseInGal))

// A PostgreSQL user database ("pgsqlUserDB").
struct ConnParams : common::jsoncodec::CodableRecord<ConnParams>, ProviderFields {
  std::string Host;
  std::int64_t Port = 0;
  std::string Db;
  std::string User;
  std::string Pass;  // never written to a log
  std::int64_t MaxConn = 0;
  // The provider's group whose members are master users; empty: none.
  std::string MasterUsersGroup;
};
BOOST_DESCRIBE_STRUCT(ConnParams, (ProviderFields),
                      (Host, Port, Db, User, Pass, MaxConn, MasterUsersGroup))

// An LDAP directory ("ldapUserDB"). Attribute names, object classes and
// filters are the directory administrator's.
struct LdapConnectionParams : common::jsoncodec::CodableRecord<LdapConnectionParams>,
                              ProviderFields {
  std::int64_t CacheTTL = 0;  // seconds
  std::vector<std::string> ConnectURIs;
  std::string ConnectBindDN;
  std::string ConnectPassword;
  std::string ConnectBaseDN;
  std::string ConnectTLSMinVer;
  std::string UserObjectclass;
  std::string UserMailAttr;
  std::string UserQuotaAttr;
  std::string MemberofAttr;
  std::string UserAddSearchFilter;
  bool EmailGroups = false;
  std::string GroupObjectclass;
  std::string GroupNameAttr;
  std::string GroupMailAttr;
  std::string GroupMemberAttr;
  bool GroupMemberDn = false;
  std::string UserRDNAttr;
  std::string GroupAddSearchFilter;
  bool EmailRedirect = false;
  std::string AliasObjectclass;
  std::string AliasMailAttr;
  std::string AliasRedirectAttr;
  bool EmailAlternate = false;
  std::string AlternateMailAttr;
  std::string MasterUserGroupNameAttr;
  std::string MasterUserGroup;
  std::int64_t GALCacheTTL = 0;  // minutes
  std::string GALObjectsFilter;
  std::string GALUserNameAttr;
  std::string GALUserEmailAttr;
  std::string GALUserAltEmailAttr;
  std::string GALUserPhoneAttr;
  std::string GALUserPhotoAttr;
  std::string GALUserBirthdayAttr;
  std::string GALUserAddressAttr;
  std::string GALUserOrganizationAttr;
  std::string GALUserRoleAttr;
  std::string GALGroupNameAttr;
  std::string GALGroupEmailAttr;
  std::string GALAliasNameAttr;
  std::string GALAliasEmailAttr;
};
BOOST_DESCRIBE_STRUCT(
    LdapConnectionParams, (ProviderFields),
    (CacheTTL, ConnectURIs, ConnectBindDN, ConnectPassword, ConnectBaseDN, ConnectTLSMinVer,
     UserObjectclass, UserMailAttr, UserQuotaAttr, MemberofAttr, UserAddSearchFilter, EmailGroups,
     GroupObjectclass, GroupNameAttr, GroupMailAttr, GroupMemberAttr, GroupMemberDn, UserRDNAttr,
     GroupAddSearchFilter, EmailRedirect, AliasObjectclass, AliasMailAttr, AliasRedirectAttr,
     EmailAlternate, AlternateMailAttr, MasterUserGroupNameAttr, MasterUserGroup, GALCacheTTL,
     GALObjectsFilter, GALUserNameAttr, GALUserEmailAttr, GALUserAltEmailAttr, GALUserPhoneAttr,
     GALUserPhotoAttr, GALUserBirthdayAttr, GALUserAddressAttr, GALUserOrganizationAttr,
     GALUserRoleAttr, GALGroupNameAttr, GALGroupEmailAttr, GALAliasNameAttr, GALAliasEmailAttr))

}  // namespace orvo::plugins::userdb
