// Reading XML requests and writing XML and error answers.
#pragma once

#include <cstdint>

#include "internal/common/trace/error.h"
#include "internal/engines/server.h"
#include "internal/engines/web/dav/webdav/internal/elements.h"

namespace orvo::engines::web::dav::webdav::internal {

// Adds the XML content type and writes the declaration line to the body of
// w; the returned encoder appends to the body. Set the status first.
Encoder ServeXML(engines::Response& w);

// Status 207 and the multistatus as XML, sent while it is written when the
// listener answering ctx streams (see MultiStatusWriter). Each response is
// let go once it is written, so that the records and the text of a large
// answer are not both held whole.
orvo::Error ServeMultiStatus(const common::Context& ctx, engines::Response& w, MultiStatus ms);

// Writes a multistatus one response at a time, for answers whose responses
// are made one after another (a REPORT over many objects): no response is
// held beyond its writing, and under a listener the text goes to the
// client part by part as it grows (engines::BodyStream), within a response
// too, so the answer is never held whole either. The text is the one ServeMultiStatus writes.
// Status 207, the declaration and the opening tag are written at once. On a
// failure the caller clears the body before answering the error; once a
// part went, the answer is cut instead.
class MultiStatusWriter {
 public:
  MultiStatusWriter(const common::Context& ctx, engines::Response& w);
  MultiStatusWriter(const MultiStatusWriter&) = delete;
  MultiStatusWriter& operator=(const MultiStatusWriter&) = delete;
  orvo::Error Add(const Response& r);
  // Writes the answer's closing tag and completes it.
  orvo::Error Close();
  Encoder& Enc() { return enc_; }

 private:
  Encoder enc_;
  engines::BodyStream stream_;
};

// Answers with the error: the code of its HTTPError (else 500), and the DAV
// error element of its chain as XML, or else its text as plain text.
void ServeError(engines::Response& w, const orvo::Error& err);

// A 400 HTTPError unless the request's media type is application/xml or
// text/xml.
orvo::Error CheckXMLRequest(const engines::Request& r);

// Reads the body of an XML request into the record; a wrong media type,
// a body that is no XML, or a root element of another name fail with a 400
// HTTPError.
template <Record T>
orvo::Error DecodeXMLRequest(const engines::Request& r, T& v) {
  if (auto err = CheckXMLRequest(r)) return err;
  auto root = ReadXML(r.body());
  if (!root) return NewHTTPError(400, root.error());
  if (auto err = DecodeElement(*root, v)) return NewHTTPError(400, err);
  return nullptr;
}

}  // namespace orvo::engines::web::dav::webdav::internal
