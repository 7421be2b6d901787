// Feeds arbitrary bytes through the WebDAV core's XML the way a request body
// meets it: the reader, the request records (propfind, propertyupdate, a
// client's multistatus) and the writer. A document that is read must be
// written as XML that reads back to the same document; crashes and
// sanitizer reports are findings too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/engines/web/dav/webdav/internal/elements.h"
#include "internal/engines/web/dav/webdav/internal/xml.h"

namespace dav = orvo::engines::web::dav::webdav::internal;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void record(const dav::RawXMLValue& root) {
  T v;
  if (dav::DecodeElement(root, v)) return;
  std::string out;
  dav::Encoder enc(out);
  check(!dav::EncodeElement(enc, v));
  check(!enc.Flush());
  auto again = dav::ReadXML(out);
  check(again.has_value());
  T w;
  check(!dav::DecodeElement(*again, w));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto root = dav::ReadXML(doc);
  if (!root) return 0;
  auto out = dav::MarshalToString(*root);
  check(out.has_value());
  auto again = dav::ReadXML(*out);
  check(again.has_value());
  auto out2 = dav::MarshalToString(*again);
  check(out2.has_value() && *out2 == *out);
  record<dav::PropFind>(*root);
  record<dav::PropertyUpdate>(*root);
  record<dav::MultiStatus>(*root);
  return 0;
}
