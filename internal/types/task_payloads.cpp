/*
 * Fills task records from the JSON of a task row. Each Unmarshal passes Read its own record and
 * pointers to the string fields that must not end up empty.
 */
#include "internal/types/task_payloads.h"

#include <initializer_list>
#include <string_view>

#include "internal/common/trace/trace.h"

namespace orvo::types {

namespace json = boost::json;
namespace jsoncodec = common::jsoncodec;
namespace trace = common::trace;

namespace {

template <class T>
orvo::Error Read(const TaskData& data, T& rec, std::initializer_list<const std::string*> required) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Data that is not a JSON object is not reported here; the record stays as it was and the check
  // below fails on its empty fields. That relies on a fresh record, as Read clears nothing.
  if (auto doc = jsoncodec::Parse(text); doc && doc->is_object()) {
    // One key at a time: a value of the wrong kind leaves only its own field
    // empty.
    for (const auto& kv : doc->get_object())
      (void)jsoncodec::FromValue(json::object{{kv.key(), kv.value()}}, rec);
  }
  for (const std::string* field : required)
    if (field->empty()) return trace::Errorf("invalid task data: {}", text);
  return {};
}

}  // namespace

// MoveToRecovery and MessagesIds are not checked: if unreadable or absent, they keep their
// defaults and the call still succeeds.
orvo::Error DeleteMessagesTask::Unmarshal(const TaskData& data) {
  return Read(data, *this, {&Folder, &Email});
}
orvo::Error ChangeStorageTask::Unmarshal(const TaskData& data) {
  return Read(data, *this, {&Domain, &Email, &NewAccessKey});
}
orvo::Error ClearRecoveryTask::Unmarshal(const TaskData& data) {
  return Read(data, *this, {&Domain, &Email});
}
orvo::Error RenameDomainTask::Unmarshal(const TaskData& data) {
  return Read(data, *this, {&OldDomain, &NewDomain});
}
orvo::Error RenameMailboxTask::Unmarshal(const TaskData& data) {
  return Read(data, *this, {&Domain, &OldEmail, &NewEmail});
}
orvo::Error DeleteFolderTask::Unmarshal(const TaskData& data) {
  return Read(data, *this, {&Folder, &Email});
}

}  // namespace orvo::types
