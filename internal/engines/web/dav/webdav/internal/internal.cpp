/*
 * Writes XML and error answers and checks the media type of XML requests. A multistatus always
 * goes through MultiStatusWriter, whose constructor sends the status and opening tag to the
 * response, Add appends a response and Close ends the element and then the stream. ServeError
 * replaces whatever body has been gathered.
 */
#include "internal/engines/web/dav/webdav/internal/internal.h"

#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"

namespace orvo::engines::web::dav::webdav::internal {

namespace trace = orvo::common::trace;
namespace util = orvo::common::util;
namespace http = boost::beast::http;

Encoder ServeXML(engines::Response& w) {
  w.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
  w.body() += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  return Encoder(w.body());
}

MultiStatusWriter::MultiStatusWriter(const common::Context& ctx, engines::Response& w)
    : enc_((w.result(207), ServeXML(w))), stream_(ctx, w) {
  // Set once stream_ exists, because the encoder calls this after every token it writes. The
  // lambda holds this, so the writer must stay where it was built.
  enc_.SetDrain([this] { return stream_.Flush(); });
  // The opening tag cannot fail: its name is the record's own.
  (void)enc_.EncodeToken(StartElement{MultiStatus::XMLName, {}});
}

orvo::Error MultiStatusWriter::Add(const Response& r) {
  return detail::EncodeNamed(enc_, Name{Namespace, "response"}, r);
}

orvo::Error MultiStatusWriter::Close() {
  if (auto err = enc_.EncodeToken(EndElement{MultiStatus::XMLName})) return err;
  // Fails if an element is still open, and then the stream is not marked as ended.
  if (auto err = enc_.Flush()) return err;
  stream_.End();
  return nullptr;
}

orvo::Error ServeMultiStatus(const common::Context& ctx, engines::Response& w, MultiStatus ms) {
  MultiStatusWriter out(ctx, w);
  for (auto& r : ms.Responses) {
    if (auto err = out.Add(r)) return err;
    // Frees the record's memory now instead of when ms goes out of scope.
    r = Response{};
  }
  if (!ms.ResponseDescription.empty())
    if (auto err = detail::EncodeNamed(out.Enc(), Name{Namespace, "responsedescription"},
                                       ms.ResponseDescription))
      return err;
  if (!ms.SyncToken.empty())
    if (auto err = detail::EncodeNamed(out.Enc(), Name{Namespace, "sync-token"}, ms.SyncToken))
      return err;
  return out.Close();
}

void ServeError(engines::Response& w, const orvo::Error& in) {
  orvo::Error err = trace::IsTracedError(in) ? trace::UnTrace(in) : in;
  const HTTPError* h = FindHTTPError(err);
  int code = h ? h->Code : 500;
  if (const auto* elem = trace::As<internal::Error>(err)) {
    w.result(unsigned(code));
    // Drops a half-written answer, which would otherwise stand before the XML declaration.
    w.body().clear();
    Encoder enc = ServeXML(w);
    // Both calls yield an error value that is true on failure.
    if (!EncodeElement(enc, *elem) && !enc.Flush()) return;
    // An element that cannot be written is answered as text.
  }
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.erase(http::field::content_length);
  w.result(unsigned(code));
  // Assigned, not appended, so XML left by a failed attempt above disappears.
  w.body() = err.Text() + "\n";
}

orvo::Error CheckXMLRequest(const engines::Request& r) {
  std::string_view ct = r[http::field::content_type];
  // "text/xml; charset=utf-8" is cut to "text/xml". A missing header gives an empty type and is
  // refused.
  std::string mt(util::TrimSpace(ct.substr(0, ct.find(';'))));
  for (auto& c : mt)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (mt != "application/xml" && mt != "text/xml")
    return NewHTTPError(400, NewError("webdav: expected application/xml request"));
  return nullptr;
}

}  // namespace orvo::engines::web::dav::webdav::internal
