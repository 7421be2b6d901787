// The tables of the settings database as the query builder names them: each
// record holds the aliased table and one identifier per column, qualified
// with the alias. A second alias may be given for self-joins.
#pragma once

#include <string_view>

#include "internal/common/dbi/gq/gq.h"

namespace orvo::plugins::settingsdb::pgsql::sql::tables {

namespace gq = common::dbi::gq;
using common::dbi::dt::AliasedTable;
using common::dbi::dt::Ident;

// Like the records below, it names columns and holds no row data. Take the table and its columns
// from the same instance within a statement, since each identifier carries the alias T was built
// with; a self-join needs two instances with different aliases.
struct AuthSessions {
  // T has to stay the first member: members are initialised in declaration order, and the column
  // initialisers call T.Col, which would otherwise run on a table not yet constructed. The same
  // holds for every record here.
  AliasedTable T;
  Ident ID, Email, RefreshToken, Fingerprint, ExpiresIn, CreatedAt, PasswordCrypted, IsAdmin, IP;
  explicit AuthSessions(std::string_view alias = {})
      : T(gq::Table("auth_sessions", "aus", alias)),
        ID(T.Col("id")),
        Email(T.Col("email")),
        RefreshToken(T.Col("refresh_token")),
        Fingerprint(T.Col("fingerprint")),
        ExpiresIn(T.Col("expires_in")),
        CreatedAt(T.Col("created_at")),
        PasswordCrypted(T.Col("password_crypted")),
        IsAdmin(T.Col("is_admin")),
        IP(T.Col("ip")) {}
};

struct CidrAccess {
  AliasedTable T;
  Ident Domain, Enabled, UpdatedAt;
  explicit CidrAccess(std::string_view alias = {})
      : T(gq::Table("cidr_access", "ca", alias)),
        Domain(T.Col("domain")),
        Enabled(T.Col("enabled")),
        UpdatedAt(T.Col("updated_at")) {}
};

struct Dkim {
  AliasedTable T;
  Ident Domain, Key, Selector, CreatedAt;
  explicit Dkim(std::string_view alias = {})
      : T(gq::Table("dkim", "dk", alias)),
        Domain(T.Col("domain")),
        Key(T.Col("key")),
        Selector(T.Col("selector")),
        CreatedAt(T.Col("created_at")) {}
};

// A row pairs one Item with the List it stands in, so a single table can serve several lists.
struct Lists {
  AliasedTable T;
  Ident List, Item, ListedAt;
  explicit Lists(std::string_view alias = {})
      : T(gq::Table("lists", "l", alias)),
        List(T.Col("list")),
        Item(T.Col("item")),
        ListedAt(T.Col("listed_at")) {}
};

// The addresses already moved are not columns here but rows of migration_mode_emails, so a
// domain's full parameters take both tables.
struct MigrationMode {
  AliasedTable T;
  Ident Domain, Enabled, VirtualDomain, OtherServers, CreatedAt;
  explicit MigrationMode(std::string_view alias = {})
      : T(gq::Table("migration_mode", "mm", alias)),
        Domain(T.Col("domain")),
        Enabled(T.Col("enabled")),
        VirtualDomain(T.Col("virtual_domain")),
        OtherServers(T.Col("other_servers")),
        CreatedAt(T.Col("created_at")) {}
};

// Holds one address per row, tied to its migration_mode row by Domain.
struct MigrationModeEmails {
  AliasedTable T;
  Ident Domain, Email, CreatedAt;
  explicit MigrationModeEmails(std::string_view alias = {})
      : T(gq::Table("migration_mode_emails", "mme", alias)),
        Domain(T.Col("domain")),
        Email(T.Col("email")),
        CreatedAt(T.Col("created_at")) {}
};

// No key column is named here; the settings statements select without a condition and count on a
// single row.
struct SettingsV2 {
  AliasedTable T;
  Ident Data, UpdatedAt;
  explicit SettingsV2(std::string_view alias = {})
      : T(gq::Table("settings_v2", "sv2", alias)),
        Data(T.Col("data")),
        UpdatedAt(T.Col("updated_at")) {}
};

// Ts does double duty: it is the time of the last write and, for a lock, the stamp by which a
// holder recognises its own row.
struct States {
  AliasedTable T;
  Ident ID, Name, Data, Ts;
  explicit States(std::string_view alias = {})
      : T(gq::Table("states", "st", alias)),
        ID(T.Col("id")),
        Name(T.Col("name")),
        Data(T.Col("data")),
        Ts(T.Col("ts")) {}
};

// Method and ModuleID together select a kind of task. Inserts give these two and Data, so the
// remaining columns depend on the database's defaults.
struct Tasks {
  AliasedTable T;
  Ident ID, Method, ModuleID, Data, CreatedAt, LastError, UpdatedAt;
  explicit Tasks(std::string_view alias = {})
      : T(gq::Table("tasks", "t", alias)),
        ID(T.Col("id")),
        Method(T.Col("method")),
        ModuleID(T.Col("module_id")),
        Data(T.Col("data")),
        CreatedAt(T.Col("created_at")),
        LastError(T.Col("last_error")),
        UpdatedAt(T.Col("updated_at")) {}
};

}  // namespace orvo::plugins::settingsdb::pgsql::sql::tables
