// The holders of the group System for settings whose record types belong to
// plugins: the mail storages, the user-directory providers and the SMTP
// queue. Each element is the settings object of the plugin its "PluginName"
// names; reading a document asks that plugin for an empty object and reads
// the element into it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/settings_v2/base/plugin_types.h"

namespace orvo::settings_v2::base {

namespace detail {

// What the two keyed lists share: elements in order, each found by a key
// that the element itself answers, compared exactly.
class KeyedList {
 public:
  using KeyOf = std::optional<std::string> (*)(const common::jsoncodec::Codable&);

  KeyedList(std::int64_t ptype, KeyOf key, const char* keyName)
      : ptype_(ptype), key_(key), keyName_(keyName) {}
  KeyedList(const KeyedList&) = delete;
  KeyedList& operator=(const KeyedList&) = delete;

  void TxReset() { items_.clear(); }
  // The elements without locking, for use inside WithTx.
  const std::vector<SettingsObject>& TxGetAll() const { return items_; }

  // A JSON array of the elements in their own forms; [] when empty.
  boost::json::value ToJson() const;
  // Two passes over the array: first every element's plugin is found in the
  // pool and asked for an empty object, then each element is read into its
  // object. Any failure keeps the list as it was.
  orvo::Error FromJson(const boost::json::value& v);

 protected:
  std::vector<SettingsObject> All() const;
  bool Has(const std::string& key) const;
  SettingsObject Find(const std::string& key) const;
  void AppendIfAbsent(const std::string& key, SettingsObject obj);
  void Replace(const std::string& key, SettingsObject obj, bool appendWhenNone);
  void Delete(const std::string& key);

 private:
  bool Matches(const SettingsObject& obj, const std::string& key) const;

  std::int64_t ptype_;
  KeyOf key_;
  const char* keyName_;
  std::vector<SettingsObject> items_;
};

}  // namespace detail

// The mail storages, one per mail domain, keyed by GetDomain (case-sensitive).
class MailStorageList : public detail::KeyedList {
 public:
  MailStorageList();

  std::vector<SettingsObject> GetStorages() const { return All(); }
  bool HasDomain(const std::string& domain) const { return Has(domain); }
  SettingsObject GetStorage(const std::string& domain) const { return Find(domain); }
  // Adds storage (for domain) at the end unless the domain is present; signals
  // only when it was added.
  void Append(const std::string& domain, SettingsObject storage) {
    AppendIfAbsent(domain, std::move(storage));
  }
  // Replaces every element of the domain; adds nothing when none matches, and
  // signals in any case.
  void SetStorage(const std::string& domain, SettingsObject storage) {
    Replace(domain, std::move(storage), false);
  }
  // Removes every element of the domain; signals only when one was removed.
  void DeleteStorage(const std::string& domain) { Delete(domain); }
};

// The user-directory providers, keyed by GetSourceID.
class UserDBList : public detail::KeyedList {
 public:
  UserDBList();

  std::vector<SettingsObject> GetUserDBs() const { return All(); }
  bool HasSourceID(const std::string& sid) const { return Has(sid); }
  SettingsObject GetUserDB(const std::string& sid) const { return Find(sid); }
  void Append(const std::string& sourceID, SettingsObject udb) {
    AppendIfAbsent(sourceID, std::move(udb));
  }
  // Replaces every element of the source; appends udb when none matched.
  // Signals in any case.
  void SetUserDB(const std::string& sid, SettingsObject udb) { Replace(sid, std::move(udb), true); }
  void DeleteUserDB(const std::string& sid) { Delete(sid); }
};

// The parameters of the SMTP queue plugin, or nothing.
class SmtpQueue {
 public:
  SmtpQueue() = default;
  SmtpQueue(const SmtpQueue&) = delete;
  SmtpQueue& operator=(const SmtpQueue&) = delete;

  SettingsObject GetQueue() const;
  void SetQueue(SettingsObject queue);
  void TxReset() { queue_.reset(); }
  const SettingsObject& TxGetQueue() const { return queue_; }

  // The held object's own form; {} when it holds nothing.
  boost::json::value ToJson() const;
  // An object without a plugin name leaves the holder as it was; otherwise
  // the named plugin's empty object is taken and the JSON read into it.
  orvo::Error FromJson(const boost::json::value& v);

 private:
  SettingsObject queue_;
};

}  // namespace orvo::settings_v2::base
