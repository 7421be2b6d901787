// The payloads of the background tasks, stored as JSON in the task row's
// data. Keys are the field names. Folder names are IMAP folder names
// (modified UTF-7); message ids are ids of message rows of the mailbox.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/error.h"

namespace orvo::types {

using TaskData = common::jsoncodec::Bytes;

// Each Unmarshal reads the JSON into the record, every field on its own, so
// that a field that cannot be read stays empty and the others are still
// read; it then fails with "invalid task data: %s" (the raw data) when a
// field the task needs is empty.

struct DeleteMessagesTask {
  std::string Folder;
  std::string Email;
  bool MoveToRecovery = false;
  std::vector<std::uint64_t> MessagesIds;
  orvo::Error Unmarshal(const TaskData& data);
};
BOOST_DESCRIBE_STRUCT(DeleteMessagesTask, (), (Folder, Email, MoveToRecovery, MessagesIds))

struct ChangeStorageTask {
  std::string Domain;
  std::string Email;
  std::string NewAccessKey;
  orvo::Error Unmarshal(const TaskData& data);
};
BOOST_DESCRIBE_STRUCT(ChangeStorageTask, (), (Domain, Email, NewAccessKey))

struct ClearRecoveryTask {
  std::string Domain;
  std::string Email;
  orvo::Error Unmarshal(const TaskData& data);
};
BOOST_DESCRIBE_STRUCT(ClearRecoveryTask, (), (Domain, Email))

struct RenameDomainTask {
  std::string OldDomain;
  std::string NewDomain;
  orvo::Error Unmarshal(const TaskData& data);
};
BOOST_DESCRIBE_STRUCT(RenameDomainTask, (), (OldDomain, NewDomain))

struct RenameMailboxTask {
  std::string Domain;
  std::string OldEmail;
  std::string NewEmail;
  orvo::Error Unmarshal(const TaskData& data);
};
BOOST_DESCRIBE_STRUCT(RenameMailboxTask, (), (Domain, OldEmail, NewEmail))

struct DeleteFolderTask {
  std::string Folder;
  std::string Email;
  orvo::Error Unmarshal(const TaskData& data);
};
BOOST_DESCRIBE_STRUCT(DeleteFolderTask, (), (Folder, Email))

}  // namespace orvo::types
