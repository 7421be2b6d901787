/*
 * Builds the property functions and headers of stored objects, checks the media type of uploaded
 * bodies and sorts request paths into tree levels. The property functions go into a PropFindTable
 * and run later, when NewPropFindResponse fills an answer, so each one owns what it captures.
 * CollectionTree picks its branch for OPTIONS and PROPFIND by LevelOf.
 */
#include "internal/engines/web/dav/webdav/tree.h"

#include "internal/common/rawmessage/mediatype.h"
#include "internal/common/util/text.h"
#include "internal/engines/router/static.h"

namespace orvo::engines::web::dav::webdav {

namespace http = boost::beast::http;

PropFindFunc RawProp(RawXMLValue v) {
  return [v = std::move(v)](const RawXMLValue&) -> orvo::Result<RawXMLValue> { return v; };
}

PropFindFunc PrincipalValue(const std::string& principal) {
  return PropValue(internal::CurrentUserPrincipal{Href::FromPath(principal), std::nullopt});
}

PropFindFunc PrincipalLookup(std::function<orvo::Result<std::string>()> principal) {
  // The lookup runs when NewPropFindResponse calls this function, so a propname request never
  // triggers it. A failure becomes the status of this one property, and the resource's other
  // properties are still answered.
  return [principal = std::move(principal)](const RawXMLValue&) -> orvo::Result<RawXMLValue> {
    auto p = principal();
    if (!p) return Fail(p.error());
    return internal::EncodeRawXMLElement(
        internal::CurrentUserPrincipal{Href::FromPath(*p), std::nullopt});
  };
}

std::vector<Name> Privileges(std::vector<Name> reading, bool write) {
  if (write)
    reading.insert(reading.end(), {internal::PrivilegeWrite, internal::PrivilegeWriteContent,
                                   internal::PrivilegeWriteProperties, internal::PrivilegeBind,
                                   internal::PrivilegeUnbind});
  return reading;
}

void AddObjectProps(PropFindTable& t, std::function<orvo::Result<std::string>()> principal,
                    const ObjectProps& p) {
  t[internal::CurrentUserPrincipalName] = PrincipalLookup(std::move(principal));
  t[internal::GetContentTypeName] = PropValue(internal::GetContentType{p.ContentType});
  // A value the object lacks stays out of the table, so allprop skips it and a request by name
  // gets 404 instead of an empty element.
  if (p.ContentLength > 0)
    t[internal::GetContentLengthName] = PropValue(internal::GetContentLength{p.ContentLength});
  if (p.ModTime != std::chrono::system_clock::time_point{})
    t[internal::GetLastModifiedName] =
        PropValue(internal::GetLastModified{internal::Time{p.ModTime}});
  if (!p.ETag.empty())
    t[internal::GetETagName] = PropValue(internal::GetETag{internal::ETag{p.ETag}});
}

void SetObjectHeaders(engines::Response& w, const ObjectProps& p) {
  w.set(http::field::content_type, p.ContentType);
  if (p.ContentLength > 0) w.set(http::field::content_length, std::to_string(p.ContentLength));
  if (!p.ETag.empty()) w.set(http::field::etag, internal::ETag{p.ETag}.MarshalText());
  if (p.ModTime != std::chrono::system_clock::time_point{})
    w.set(http::field::last_modified, internal::Time{p.ModTime}.MarshalText());
}

orvo::Error CheckBodyType(std::string_view header, std::string_view want, std::string_view layer,
                          std::string_view unsupported) {
  auto mt = common::rawmessage::ParseMediaType(header);
  if (mt.err)
    return internal::NewHTTPError(400, Wrapf("{}: malformed Content-Type: {}", layer, W(mt.err)));
  if (mt.type != want)
    return internal::NewHTTPError(
        400, Wrapf("{}: {} Content-Type {}", layer, unsupported, common::util::GoQuote(mt.type)));
  return nullptr;
}

orvo::Error UnsupportedReport(std::string_view layer, const Name& root) {
  return Wrapf("{}: unsupported REPORT root {} {}", layer, common::util::GoQuote(root.Space),
               common::util::GoQuote(root.Local));
}

// The slashes left after the prefix are the level, so the order of Level's enumerators must match
// the depth. With prefix "/dav", "/dav/u/cal/work/" becomes "/u/cal/work": three slashes,
// Level::Collection.
Level LevelOf(const std::string& p, const std::string& prefix) {
  std::string path = router::CleanPath(p);
  if (path != "/" && path.ends_with('/')) path.pop_back();
  if (path.starts_with(prefix)) path = path.substr(prefix.size());
  // A prefix ending in a slash takes the separator with it, and a path equal to the prefix leaves
  // nothing; the slash is put back so the count holds.
  if (path.empty() || path[0] != '/') path = "/" + path;
  if (path == "/") return Level::Root;
  size_t n = 0;
  for (char c : path)
    if (c == '/') n++;
  if (n > 4) return Level::None;
  return Level(n);
}

}  // namespace orvo::engines::web::dav::webdav
