// Writing entities back to bytes: received header fields byte for byte,
// added fields formatted, bodies never touched. Multipart entities get
// their delimiters from the writer of their parts.
#pragma once

#include <memory>
#include <string>

#include "internal/common/rawmessage/header.h"
#include "internal/common/rawmessage/io.h"
#include "internal/common/trace/error.h"

namespace orvo::common::rawmessage {

class multipartWriter;

class Writer : public OutputCloser {
 public:
  // Bytes of the body, written unchanged.
  orvo::Error Write(std::string_view p) override;
  // Ends the entity: after parts were created, the open part is finished
  // and the close delimiter written; otherwise nothing.
  orvo::Error Close() override;
  // Starts the next part of a multipart entity.
  orvo::Result<std::shared_ptr<Writer>> CreatePart(const rawmessage::Header& h);

 private:
  friend orvo::Result<std::shared_ptr<Writer>> CreateWriter(std::shared_ptr<Output> w,
                                                            const rawmessage::Header& h);
  friend orvo::Result<std::shared_ptr<Writer>> createWriter(std::shared_ptr<Output> w,
                                                            rawmessage::Header& h);
  std::shared_ptr<Output> w_;
  bool closesMultipart_ = false;  // `c`: set once a part was created
  std::shared_ptr<multipartWriter> mw_;
};

// Writes the header (with one "Mime-Version: 1.0" at the top) to w and
// returns the writer of the body. A multipart header keeps its boundary or
// gets a fresh one of 60 hex digits, and loses Content-Transfer-Encoding.
orvo::Result<std::shared_ptr<Writer>> CreateWriter(std::shared_ptr<Output> w,
                                                   const rawmessage::Header& h);

// Prepares the body writer over w for header h, changing h as the media
// type asks (boundary, Content-Transfer-Encoding).
orvo::Result<std::shared_ptr<Writer>> createWriter(std::shared_ptr<Output> w,
                                                   rawmessage::Header& h);

// 60 lower-case hexadecimal digits from the cryptographic random source.
std::string RandomBoundary();

}  // namespace orvo::common::rawmessage
