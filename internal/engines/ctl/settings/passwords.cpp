#include <string_view>

#include <boost/json.hpp>

#include "internal/engines/ctl/settings/settings.h"

namespace orvo::engines::ctl::settings {

namespace {

namespace json = boost::json;

json::object* Object(json::value* v) { return v ? v->if_object() : nullptr; }

// A password that is there is shown as present but empty.
void Blank(json::value* obj, std::string_view key) {
  json::object* o = Object(obj);
  if (!o) return;
  if (json::value* p = o->if_contains(key)) *p = "";
}

template <class F>
void EachOf(json::value* list, F f) {
  if (!list || !list->is_array()) return;
  for (auto& el : list->get_array()) f(&el);
}

json::value* Key(json::value* obj, std::string_view key) {
  json::object* o = Object(obj);
  return o ? o->if_contains(key) : nullptr;
}

// A domain's mail storage: its own connection, each additional storage
// database and the smart host.
void BlankStorage(json::value* s) {
  Blank(s, "Pass");
  EachOf(Key(s, "MultiStorageConnects"), [](json::value* m) { Blank(m, "Pass"); });
  Blank(Key(s, "SmartHost"), "Pass");
}

// A user directory: the PostgreSQL provider's "Pass", the LDAP provider's
// "ConnectPassword".
void BlankUserDB(json::value* u) {
  Blank(u, "Pass");
  Blank(u, "ConnectPassword");
}

void BlankEntry(std::optional<engines::ctl::structs::PluginConfig>& e) {
  if (e) Blank(&e->Config, "Pass");
}

}  // namespace

void EmptyPasswords(Config& conf) {
  json::value* system = Key(&conf.General, "System");
  EachOf(Key(system, "MailStorages"), BlankStorage);
  EachOf(Key(system, "UserDBProviders"), BlankUserDB);
  Blank(Key(system, "SmtpQueue"), "Pass");

  BlankEntry(conf.SettingsDatabase);
  if (conf.MailStorages)
    for (auto& e : *conf.MailStorages) BlankStorage(&e.Config);
  if (conf.UserDatabases)
    for (auto& e : *conf.UserDatabases) BlankUserDB(&e.Config);
  BlankEntry(conf.SMTPQueue);
}

}  // namespace orvo::engines::ctl::settings
