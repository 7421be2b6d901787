// A message file being written or read: in memory, in the queue database or
// in the message store. Reading follows the byte streams of the MIME layer
// (ErrEOF at the end, bytes may come with an error), so a message file can be
// parsed directly. The records know it as types::MessageReaderWriter.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/rawmessage/io.h"
#include "internal/common/trace/error.h"

namespace orvo::common::rawmessage {

class MessageReaderWriter : public Reader {
 public:
  using CountResult = ReadResult;

  virtual orvo::Error Close() = 0;
  virtual orvo::Error Destroy() = 0;
  virtual std::string FileName() = 0;
  virtual std::vector<std::string> GetFlags() = 0;
  virtual std::string Name() = 0;
  // The map itself, so users can attach parameters to the file.
  virtual std::map<std::string, std::any>& Params() = 0;
  virtual orvo::Error ReOpen() = 0;
  // Read(std::span<char>) comes from the stream interface.
  virtual orvo::Result<std::string> ReadAll() = 0;
  // origin: 0 from the start, 1 from the current position, 2 from the end.
  virtual orvo::Result<std::int64_t> Seek(std::int64_t offset, int origin) = 0;
  virtual void SetFlags(std::vector<std::string> flags) = 0;
  virtual orvo::Result<std::int64_t> Size() = 0;
  virtual orvo::Error Sync() = 0;
  virtual CountResult Write(std::string_view p) = 0;
};

}  // namespace orvo::common::rawmessage
