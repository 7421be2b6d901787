// Transfer encodings of bodies (RFC 2045): base64 and quoted-printable
// decoding readers and encoding outputs (base64 of texts in memory is the
// text library's, internal/common/util/base64.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/common/rawmessage/io.h"
#include "internal/common/trace/error.h"

namespace orvo::common::rawmessage {

// A reader that decodes r from the named transfer encoding (compared in
// lower case, not trimmed): r itself for "", "7bit", "8bit" and "binary".
// Any other unknown name fails with "unhandled encoding %q".
orvo::Result<std::shared_ptr<Reader>> TransferEncodingReader(std::string_view enc,
                                                             std::shared_ptr<Reader> r);

// An output that encodes into w: base64 in lines of 76 characters with CRLF
// between them, or quoted-printable with soft breaks at 76 characters and
// CRLF line ends. Close completes the encoding; w itself is not closed.
orvo::Result<std::shared_ptr<OutputCloser>> transferEncodingWriter(std::string_view enc,
                                                                   std::shared_ptr<Output> w);

}  // namespace orvo::common::rawmessage
