// The tables of a PostgreSQL user database, each under its alias, with one
// alias-qualified identifier per column: every statement of the provider
// names the schema through them.
#pragma once

#include "internal/common/dbi/gq/gq.h"

namespace orvo::plugins::userdb::pgsql::tables {

namespace gq = common::dbi::gq;
using gq::AliasedTable;
using gq::Ident;

// A user row has no address column, so finding a user by address goes through Emails.UserID.
struct usersTable {
  // T stays ahead of the columns: members are initialized in declaration order and each T.Col call
  // needs a built T. ID then stands for u.id.
  AliasedTable T = gq::Table("users", "u");
  Ident ID = T.Col("id"), Password = T.Col("password"), DisplayName = T.Col("display_name"),
        Quota = T.Col("quota"), CreatedAt = T.Col("created_at"), UpdatedAt = T.Col("updated_at");
};

// Users, groups and redirects share this one address table; the three id columns tie a row to its
// owner, and Main sets the main address apart from alternates.
struct emailsTable {
  AliasedTable T = gq::Table("emails", "e");
  Ident Email = T.Col("email"), Main = T.Col("main"), UserID = T.Col("user_id"),
        GroupID = T.Col("group_id"), RedirectID = T.Col("redirect_id"),
        CreatedAt = T.Col("created_at");
};

struct groupsTable {
  AliasedTable T = gq::Table("groups", "g");
  Ident ID = T.Col("id"), Name = T.Col("name"), CreatedAt = T.Col("created_at"),
        UpdatedAt = T.Col("updated_at");
};

// Destinations are the targets; the redirect's own addresses are rows of Emails, tied by
// RedirectID.
struct redirectsTable {
  AliasedTable T = gq::Table("redirects", "r");
  Ident ID = T.Col("id"), Name = T.Col("name"), Destinations = T.Col("destinations"),
        CreatedAt = T.Col("created_at"), UpdatedAt = T.Col("updated_at");
};

struct groupMemberUsersTable {
  AliasedTable T = gq::Table("group_member_users", "gmu");
  Ident GroupID = T.Col("group_id"), MemberUserID = T.Col("member_user_id"),
        CreatedAt = T.Col("created_at");
};

// GroupID is the containing group and MemberGroupID the one inside it, so nested membership means
// following rows repeatedly.
struct groupMemberGroupsTable {
  AliasedTable T = gq::Table("group_member_groups", "gmg");
  Ident GroupID = T.Col("group_id"), MemberGroupID = T.Col("member_group_id"),
        CreatedAt = T.Col("created_at");
};

// Being inline, each object is one instance shared by every source file that includes the header.
inline const usersTable Users;
inline const emailsTable Emails;
inline const groupsTable Groups;
inline const redirectsTable Redirects;
inline const groupMemberUsersTable GroupMemberUsers;
inline const groupMemberGroupsTable GroupMemberGroups;

}  // namespace orvo::plugins::userdb::pgsql::tables
