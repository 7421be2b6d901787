// Records of the user directories (users, groups, redirects, the global
// address list), of mailboxes and their administration jobs, IP access pools,
// shared folders, the shared states and migration mode of the settings
// database, and web login sessions. The db keys are the columns the typed
// queries fill the members from; a db key "-" is never filled from a row.
#pragma once

#include <boost/describe.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/jsoncodec/fields.h"
#include "internal/types/mail.h"

namespace orvo::types {

struct User {
  std::string Uid;
  std::string Email;
  std::string Password;
  std::string DisplayName;
  std::vector<std::string> AlternateEmails;
  std::int64_t Quota = 0;
};
BOOST_DESCRIBE_STRUCT(User, (), (Uid, Email, Password, DisplayName, AlternateEmails, Quota))
ORVO_FIELDS(User, {"Uid", "", "id"}, {"Email", "", "email"}, {"Password", "", "password"},
            {"DisplayName", "", "display_name"}, {"AlternateEmails", "", "alternate_emails"},
            {"Quota", "", "quota"})

struct Group {
  std::string Gid;
  std::string Name;
  std::string Email;
  std::vector<std::string> AlternateEmails;
};
BOOST_DESCRIBE_STRUCT(Group, (), (Gid, Name, Email, AlternateEmails))
ORVO_FIELDS(Group, {"Gid", "", "id"}, {"Name", "", "name"}, {"Email", "", "email"},
            {"AlternateEmails", "", "alternate_emails"})

// A group with its members; the group's own members stand in the record.
struct GroupWithMembers {
  types::Group Group;
  std::vector<std::string> MemberGroups;
  std::vector<std::string> MemberUsers;
};
BOOST_DESCRIBE_STRUCT(GroupWithMembers, (), (Group, MemberGroups, MemberUsers))
ORVO_FIELDS(GroupWithMembers, {"Group", "", "", common::jsoncodec::Inline})

struct Redirect {
  std::string Rid;
  std::string Email;
  std::vector<std::string> Destinations;
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(Redirect, (), (Rid, Email, Destinations, Name))
ORVO_FIELDS(Redirect, {"Rid", "", "id"}, {"Email", "", "email"},
            {"Destinations", "", "destinations"}, {"Name", "", "name"})

// One entry of the global address list.
struct GALObjectInfo {
  std::string DisplayName;
  std::string Email;
  std::vector<std::string> AltEmails;
  std::string Phone;
  std::string Photo;
  std::string Birthday;
  std::string Address;
  std::string Organization;
  std::string Role;
};
BOOST_DESCRIBE_STRUCT(GALObjectInfo, (),
                      (DisplayName, Email, AltEmails, Phone, Photo, Birthday, Address, Organization,
                       Role))

struct Mbox {
  std::string Email;
  std::string Prefix;  // table prefix of the mailbox
  bool Archived = false;
  std::string MultistorageAccessKey;
};
BOOST_DESCRIBE_STRUCT(Mbox, (), (Email, Prefix, Archived, MultistorageAccessKey))

// Progress of a mailbox export.
struct ExportInfo {
  bool Active = false;
  std::string Hostname;
  std::string TargetFolder;
  std::int64_t Percent = 0;
  std::string Duration;
  std::string Error;
};
BOOST_DESCRIBE_STRUCT(ExportInfo, (), (Active, Hostname, TargetFolder, Percent, Duration, Error))

// Progress of a permanent deletion of messages; Condition says which
// messages, in the form of a rule condition.
struct MailsPermDeletionInfo {
  RuleConditionStruct Condition;
  bool OnlyFind = false;
  bool Active = false;
  std::int64_t Count = 0;
  std::int64_t Percent = 0;
  std::string Error;
  std::chrono::system_clock::time_point LastUpdate{};
};
BOOST_DESCRIBE_STRUCT(MailsPermDeletionInfo, (),
                      (Condition, OnlyFind, Active, Count, Percent, Error, LastUpdate))

struct CIDRAccessPool {
  std::int64_t ID = 0;
  std::string Name;
  std::string Domain;
  std::vector<std::string> IPs;  // addresses and prefixes
};
BOOST_DESCRIBE_STRUCT(CIDRAccessPool, (), (ID, Name, Domain, IPs))

struct CIDRAccessPolicy {
  std::string GroupName;
  std::vector<std::shared_ptr<CIDRAccessPool>> Pools;
};
BOOST_DESCRIBE_STRUCT(CIDRAccessPolicy, (), (GroupName, Pools))

struct Pagination {
  std::string Search;
  std::int64_t PageNum = 0;
  std::int64_t PageSize = 0;
};
BOOST_DESCRIBE_STRUCT(Pagination, (), (Search, PageNum, PageSize))

// A shared mail folder and who may use it. CName is set by the code that
// uses the record, never from a row.
struct SharedFolderMeta {
  std::string Domain;
  std::string Creator;
  std::string Name;
  std::vector<std::string> Groups;
  std::vector<std::string> Emails;
  std::string CName;
  std::string CreatorStatus;
};
BOOST_DESCRIBE_STRUCT(SharedFolderMeta, (),
                      (Domain, Creator, Name, Groups, Emails, CName, CreatorStatus))
ORVO_FIELDS(SharedFolderMeta, {"Domain", "", "domain"}, {"Creator", "", "creator"},
            {"Name", "", "name"}, {"Groups", "", "groups"}, {"Emails", "", "emails"},
            {"CName", "", "-"}, {"CreatorStatus", "", "creator_status"})

// A named state or lock of the settings database; Now is the database's
// time at the read.
struct State {
  std::string ID;
  std::string Name;
  std::optional<std::string> Data;  // null when the state holds none
  std::chrono::system_clock::time_point TS{};
  std::chrono::system_clock::time_point Now{};
};
BOOST_DESCRIBE_STRUCT(State, (), (ID, Name, Data, TS, Now))
ORVO_FIELDS(State, {"ID", "", "id"}, {"Name", "", "name"}, {"Data", "", "data"}, {"TS", "", "ts"},
            {"Now", "", "now_ts"})

struct MigrationMode {
  std::string Domain;
  bool Enabled = false;
  std::string VirtualDomain;
  std::vector<std::string> OtherServers;
  std::vector<std::string> Emails;  // mailboxes already migrated
};
BOOST_DESCRIBE_STRUCT(MigrationMode, (), (Domain, Enabled, VirtualDomain, OtherServers, Emails))
ORVO_FIELDS(MigrationMode, {"Domain", "", "domain"}, {"Enabled", "", "enabled"},
            {"VirtualDomain", "", "virtual_domain"}, {"OtherServers", "", "other_servers"},
            {"Emails", "", "emails"})

// A web login session, filled from its row by column name. Only the five
// keys the clients read are written to JSON; the sealed password, the admin
// flag, the address and the access token's expiry stay inside.
struct AuthSession {
  std::int64_t ID = 0;
  std::string Email;
  std::string RefreshToken;
  std::string Fingerprint;
  std::chrono::system_clock::time_point ExpiresIn{};
  std::chrono::system_clock::time_point CreatedAt{};
  std::string PasswordCrypted;
  bool IsAdmin = false;
  std::string IP;
  std::optional<std::chrono::system_clock::time_point> AccessTokenExpiresIn;  // never stored
};
BOOST_DESCRIBE_STRUCT(AuthSession, (),
                      (ID, Email, RefreshToken, Fingerprint, ExpiresIn, CreatedAt, PasswordCrypted,
                       IsAdmin, IP, AccessTokenExpiresIn))
ORVO_FIELDS(AuthSession, {"ID", "", "", common::jsoncodec::Skip}, {"Email", "email", ""},
            {"RefreshToken", "refreshToken", ""}, {"Fingerprint", "fingerprint", ""},
            {"ExpiresIn", "expiresIn", ""}, {"CreatedAt", "createdAt", ""},
            {"PasswordCrypted", "", "", common::jsoncodec::Skip},
            {"IsAdmin", "", "", common::jsoncodec::Skip}, {"IP", "", "", common::jsoncodec::Skip},
            {"AccessTokenExpiresIn", "", "", common::jsoncodec::Skip})

}  // namespace orvo::types
