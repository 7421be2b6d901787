/*
 * Holds the plugin-typed settings behind the shared utils::Tx: look-ups copy out under Tx.Read,
 * while changes are made under Tx.Write and signalled within the same transaction. ToJson and
 * FromJson neither lock nor signal by themselves. Reading a document first takes the plugin name
 * through stub, then gets an empty object from the source set by SetEmptySettingsSource, which
 * therefore has to be called before a document naming a plugin can be read.
 */
#include "internal/settings_v2/base/plugin_lists.h"

#include <atomic>

#include "internal/common/trace/trace.h"
#include "internal/settings_v2/utils/utils.h"
#include "internal/types/imap.h"

namespace orvo::settings_v2::base {

namespace trace = common::trace;
namespace jc = common::jsoncodec;

namespace {

// Reads only the plugin name of an element.
struct stub {
  // Stays empty when the element has no such key; SmtpQueue::FromJson tells an unnamed queue by
  // that.
  std::string PluginName;
};
BOOST_DESCRIBE_STRUCT(stub, (), (PluginName))

constinit std::atomic<EmptySettingsSource> source{nullptr};

// Loads the pointer once, so the check and the call use the same function even if another thread
// sets a new one between them.
orvo::Result<SettingsObject> EmptySettingsOf(const std::string& name, std::int64_t ptype) {
  auto find = source.load();
  if (!find) return orvo::Fail(trace::Errorf("no plugin pool to find plugin {} in", name));
  return find(name, ptype);
}

// The cast goes sideways from Codable to the holder interface. No value means the record type has
// no domain at all; an empty domain is still a key.
std::optional<std::string> DomainOf(const jc::Codable& c) {
  if (auto* h = dynamic_cast<const types::DomainHolder*>(&c)) return h->GetDomain();
  return std::nullopt;
}

std::optional<std::string> SourceIDOf(const jc::Codable& c) {
  if (auto* h = dynamic_cast<const types::SourceIDHolder*>(&c)) return h->GetSourceID();
  return std::nullopt;
}

}  // namespace

void SetEmptySettingsSource(EmptySettingsSource s) { source.store(s); }

namespace detail {

// Null elements and records without a key match nothing, not even an empty key.
bool KeyedList::Matches(const SettingsObject& obj, const std::string& key) const {
  if (!obj) return false;
  auto k = key_(*obj);
  return k && *k == key;
}

// Copies the vector but not the records: the caller shares them with the list.
std::vector<SettingsObject> KeyedList::All() const {
  return utils::Tx.Read([&](const utils::TxState&) { return items_; });
}

bool KeyedList::Has(const std::string& key) const { return Find(key) != nullptr; }

// The first match in list order wins. The returned pointer keeps the record alive even if it is
// deleted from the list afterwards.
SettingsObject KeyedList::Find(const std::string& key) const {
  return utils::Tx.Read([&](const utils::TxState&) -> SettingsObject {
    for (const auto& obj : items_)
      if (Matches(obj, key)) return obj;
    return nullptr;
  });
}

// Search and insertion share one Write, so two callers with the same key cannot both add. The
// object's own key is not compared with the one given; later look-ups go by the object's.
void KeyedList::AppendIfAbsent(const std::string& key, SettingsObject obj) {
  utils::Tx.Write([&](utils::TxState& tx) {
    for (const auto& item : items_)
      if (Matches(item, key)) return;
    items_.push_back(std::move(obj));
    tx.SettingsChanged();
  });
}

void KeyedList::Replace(const std::string& key, SettingsObject obj, bool appendWhenNone) {
  utils::Tx.Write([&](utils::TxState& tx) {
    bool matched = false;
    for (auto& item : items_)
      if (Matches(item, key)) {
        // Copied, not moved, because a further element with the same key needs it too; all of them
        // then share one object.
        item = obj;
        matched = true;
      }
    if (!matched && appendWhenNone) items_.push_back(std::move(obj));
    tx.SettingsChanged();
  });
}

void KeyedList::Delete(const std::string& key) {
  utils::Tx.Write([&](utils::TxState& tx) {
    auto removed = std::erase_if(items_, [&](const SettingsObject& o) { return Matches(o, key); });
    if (removed > 0) tx.SettingsChanged();
  });
}

boost::json::value KeyedList::ToJson() const {
  boost::json::array out;
  out.reserve(items_.size());
  // A null element is written as JSON null to keep the positions of the others.
  for (const auto& obj : items_) out.push_back(obj ? obj->ToJson() : boost::json::value());
  return out;
}

orvo::Error KeyedList::FromJson(const boost::json::value& v) {
  // null stands for no document value at all; the list stays.
  if (v.is_null()) return {};
  std::vector<boost::json::value> elems;
  if (auto err = jc::FromValue(v, elems)) return trace::Trace(err);
  std::vector<SettingsObject> next;
  next.reserve(elems.size());
  for (const auto& elem : elems) {
    stub s;
    if (auto err = jc::FromValue(elem, s)) return trace::Trace(err);
    auto obj = EmptySettingsOf(s.PluginName, ptype_);
    if (!obj) return trace::Trace(obj.error());
    // The empty object can answer this already, since having a key depends on the record's type
    // and not on its values.
    if (!key_(**obj))
      return trace::Errorf("settings of plugin {} have no {}", s.PluginName, keyName_);
    next.push_back(std::move(*obj));
  }
  // Starts only when every plugin is found, so an unknown plugin in the second element is reported
  // ahead of a bad field in the first.
  for (std::size_t i = 0; i < elems.size(); ++i)
    if (auto err = next[i]->FromJson(elems[i])) return trace::Trace(err);
  // Reached only after every element was read; until here the held list is untouched.
  items_ = std::move(next);
  return {};
}

}  // namespace detail

MailStorageList::MailStorageList() : KeyedList(TypeMailStorage, DomainOf, "domain") {}

UserDBList::UserDBList() : KeyedList(TypeUserDB, SourceIDOf, "source id") {}

SettingsObject SmtpQueue::GetQueue() const {
  return utils::Tx.Read([&](const utils::TxState&) { return queue_; });
}

// A null queue empties the holder, and the signal is given even if the same object is set again.
void SmtpQueue::SetQueue(SettingsObject queue) {
  utils::Tx.Write([&](utils::TxState& tx) {
    queue_ = std::move(queue);
    tx.SettingsChanged();
  });
}

boost::json::value SmtpQueue::ToJson() const {
  if (!queue_) return boost::json::object();
  return queue_->ToJson();
}

orvo::Error SmtpQueue::FromJson(const boost::json::value& v) {
  stub s;
  if (auto err = jc::FromValue(v, s)) return trace::Trace(err);
  if (s.PluginName.empty()) return {};
  auto obj = EmptySettingsOf(s.PluginName, TypeSmtpQueue);
  if (!obj) return trace::Trace(obj.error());
  queue_ = std::move(*obj);
  if (auto err = queue_->FromJson(v)) return trace::Trace(err);
  return {};
}

}  // namespace orvo::settings_v2::base
