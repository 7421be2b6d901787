// The in-memory message file: new and temporary messages of the queue, a
// message about to be appended to a folder, a stored message being rendered.
#pragma once

#include <memory>
#include <string>

#include "internal/common/rawmessage/message_file.h"

namespace orvo::common::helpers {

class bytesReaderWriter : public rawmessage::MessageReaderWriter {
 public:
  explicit bytesReaderWriter(std::string bytes) : s_(std::move(bytes)) {}

  // Both drop the content.
  orvo::Error Close() override;
  orvo::Error Destroy() override;
  std::string FileName() override { return {}; }
  std::vector<std::string> GetFlags() override { return flags_; }
  std::string Name() override { return {}; }
  std::map<std::string, std::any>& Params() override { return params_; }
  orvo::Error ReOpen() override;
  rawmessage::ReadResult Read(std::span<char> p) override;
  // The whole content from the start, whatever has been read; the position
  // ends at the end.
  orvo::Result<std::string> ReadAll() override;
  orvo::Result<std::int64_t> Seek(std::int64_t offset, int whence) override;
  void SetFlags(std::vector<std::string> f) override { flags_ = std::move(f); }
  orvo::Result<std::int64_t> Size() override { return static_cast<std::int64_t>(s_.size()); }
  orvo::Error Sync() override { return {}; }
  // Appends at the end of the content and moves the position there.
  CountResult Write(std::string_view p) override;

 private:
  std::string s_;
  std::int64_t i_ = 0;
  std::vector<std::string> flags_;
  std::map<std::string, std::any> params_;
};

// A message file over the bytes (taken over, not copied), at position 0.
std::shared_ptr<rawmessage::MessageReaderWriter> NewBytesReaderWriter(std::string bytes = {});

}  // namespace orvo::common::helpers
