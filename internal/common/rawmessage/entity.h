// MIME entities as received: the header with its received bytes and the
// body as an undecoded stream. Multipart bodies are split lazily by RFC 2046
// with the leniencies mail in the wild needs (bare-LF delimiters, junk
// before the first delimiter).
#pragma once

#include <memory>
#include <string>

#include "internal/common/rawmessage/header.h"
#include "internal/common/rawmessage/io.h"
#include "internal/common/trace/error.h"

namespace orvo::common::rawmessage {

// How many multiparts may enclose one another. Each level adds a reader
// to the chain every read of an inner part goes through, so a crafted
// message must not nest without end; real mail stays within a few levels.
inline constexpr int kMaxMultipartDepth = 100;

class MultipartReader;

struct RawEntity {
  rawmessage::Header Header;
  // Positioned at the first byte after the header's empty line.
  std::shared_ptr<Reader> Body;
  // What ContentType found when the entity was made: on a parse error the
  // raw field value and no parameters.
  std::string mediaType;
  Params mediaParams;
  // The number of multiparts around this entity.
  int depth = 0;

  // A reader of the parts when the media type begins with "multipart/";
  // nothing otherwise. Reading the parts consumes Body.
  std::shared_ptr<rawmessage::MultipartReader> MultipartReader() const;

  // Writes the entity through CreateWriter, copying Body unchanged.
  orvo::Error WriteTo(Output& w) const;
};

class MultipartReader {
 public:
  virtual ~MultipartReader() = default;
  virtual orvo::Error Close() = 0;
  virtual std::string GetBoundary() const = 0;
  // The next part, ErrEOF after the last one, or the error that ended the
  // parts. Taking a part discards what was not read of the previous one.
  virtual orvo::Result<RawEntity> NextPart() = 0;
};

RawEntity RawNew(rawmessage::Header h, std::shared_ptr<Reader> body);

// Reads the header of r through a 4096-byte buffered reader (r itself when
// it is one of at least that size); the body is the rest of that reader.
orvo::Result<RawEntity> Read(std::shared_ptr<Reader> r);

}  // namespace orvo::common::rawmessage
