/*
 * Serves WebDAV requests from one sorted map of path to node; the tree exists only in the text of
 * the keys. A request method that touches the map takes the mutex, turns the request path into a
 * key, checks, and then changes or reads nodes. The private helpers take no lock and rely on the
 * caller's. Writing methods make their checks before the first change to the map, so a refused
 * request leaves the nodes as they were.
 */
#include "tests/dav/memtree.h"

#include <fmt/format.h>

#include "internal/types/errors.h"

namespace orvo::tests::dav {

namespace internal = webdav::internal;
namespace http = boost::beast::http;
using internal::NewHTTPError;

// The root has to exist from the start: CheckParent would otherwise refuse the first PUT or MKCOL
// with 409.
MemTree::MemTree() {
  Node root;
  root.collection = true;
  root.modified = std::chrono::system_clock::now();
  nodes_["/"] = root;
}

std::string MemTree::Key(const std::string& path) {
  // An empty path means the root. "/a/b//" becomes "/a/b", while the size test keeps "/" from
  // being emptied.
  std::string k = path.empty() ? "/" : path;
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k;
}

// "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, which callers listing children
// must allow for.
std::string MemTree::Parent(const std::string& key) {
  size_t slash = key.rfind('/');
  return slash == 0 ? "/" : key.substr(0, slash);
}

std::vector<std::string> MemTree::Subtree(const std::string& key) const {
  std::vector<std::string> out{key};
  // The slash keeps siblings out: for "/a" the prefix is "/a/", so "/ab" does not match. Keys
  // sharing a prefix are adjacent in the map, so the walk can stop at the first mismatch. For the
  // root, upper_bound steps past "/" itself, which is already in the list.
  std::string prefix = key == "/" ? "/" : key + "/";
  for (auto it = nodes_.upper_bound(prefix); it != nodes_.end() && it->first.starts_with(prefix);
       ++it)
    out.push_back(it->first);
  return out;
}

orvo::Error MemTree::CheckParent(const std::string& key) const {
  auto p = nodes_.find(Parent(key));
  // A plain resource cannot hold children, so it gets the same 409 as a parent that is absent.
  if (p == nodes_.end() || !p->second.collection)
    return internal::HTTPErrorf(409, "no collection above {}", key);
  return nullptr;
}

void MemTree::Erase(const std::string& key) {
  // Subtree returns copies of the keys, so erasing nodes does not disturb the loop.
  for (const auto& k : Subtree(key)) nodes_.erase(k);
}

orvo::Error MemTree::HeadGet(engines::Response& w, const webdav::Request& r) {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(Key(r.Path()));
  if (it == nodes_.end()) return NewHTTPError(404);
  const Node& n = it->second;
  w.result(200);
  w.set(http::field::last_modified, internal::Time{n.modified}.MarshalText());
  if (n.collection) {
    w.set(http::field::content_type, "text/plain; charset=utf-8");
    // Only direct children are listed. The first test is needed for the root, whose parent is
    // itself.
    for (const auto& k : Subtree(it->first))
      if (k != it->first && Parent(k) == it->first) w.body() += k + "\n";
    return nullptr;
  }
  w.set(http::field::content_type, n.contentType);
  w.set(http::field::etag, internal::ETag{n.etag}.MarshalText());
  w.body() = n.data;
  return nullptr;
}

orvo::Result<std::optional<webdav::Href>> MemTree::Put(const webdav::Request& r) {
  std::lock_guard lk(mu_);
  std::string key = Key(r.Path());
  if (auto err = CheckParent(key)) return Fail(err);
  auto it = nodes_.find(key);
  if (it != nodes_.end() && it->second.collection)
    return Fail(internal::HTTPErrorf(405, "{} is a collection", key));
  webdav::ConditionalMatch ifMatch{std::string(r.Header("If-Match"))};
  webdav::ConditionalMatch ifNone{std::string(r.Header("If-None-Match"))};
  // If-Match needs an existing resource: "*" accepts whatever is there, otherwise the tags must be
  // equal. A malformed tag gives 400.
  if (ifMatch.IsSet()) {
    if (it == nodes_.end()) return Fail(types::EtagError);
    if (!ifMatch.IsWildcard()) {
      auto tag = ifMatch.ETag();
      if (!tag) return Fail(NewHTTPError(400, tag.error()));
      if (*tag != it->second.etag) return Fail(types::EtagError);
    }
  }
  // If-None-Match cannot fail on a free path. "*" therefore means create only, and a tag refuses
  // the write when it equals the current one.
  if (ifNone.IsSet() && it != nodes_.end()) {
    if (ifNone.IsWildcard()) return Fail(types::EtagError);
    auto tag = ifNone.ETag();
    if (!tag) return Fail(NewHTTPError(400, tag.error()));
    if (*tag == it->second.etag) return Fail(types::EtagError);
  }
  // Creates the node or reuses the old one; on reuse its dead properties survive the new content.
  Node& n = nodes_[key];
  n.data = r.Body();
  std::string_view ct = r.Header("Content-Type");
  n.contentType = ct.empty() ? "application/octet-stream" : std::string(ct);
  // The counter only rises, so a rewrite gets a new tag even when the bytes are the same.
  n.etag = fmt::format("t{}", nextTag_++);
  n.modified = std::chrono::system_clock::now();
  return std::optional<webdav::Href>();
}

orvo::Error MemTree::Delete(const webdav::Request& r) {
  std::lock_guard lk(mu_);
  std::string key = Key(r.Path());
  // Erasing "/" would take the whole tree and leave new nodes without a parent.
  if (key == "/") return internal::HTTPErrorf(403, "the root stays");
  if (!nodes_.contains(key)) return NewHTTPError(404);
  Erase(key);
  return nullptr;
}

orvo::Error MemTree::Mkcol(const webdav::Request& r) {
  std::lock_guard lk(mu_);
  if (!r.Body().empty()) return internal::HTTPErrorf(415, "MKCOL takes no body");
  std::string key = Key(r.Path());
  // An existing path is refused before the parent is looked at, so MKCOL on "/" gives 405.
  if (nodes_.contains(key)) return internal::HTTPErrorf(405, "{} exists", key);
  if (auto err = CheckParent(key)) return err;
  Node n;
  n.collection = true;
  n.modified = std::chrono::system_clock::now();
  nodes_[key] = n;
  return nullptr;
}

// Needs mu_ held by the caller. The result is true when the target was free and false when it was
// replaced.
orvo::Result<bool> MemTree::CopyLocked(const std::string& from, const std::string& to,
                                       bool recursive, bool overwrite) {
  if (!nodes_.contains(from)) return Fail(NewHTTPError(404));
  // A target inside the source is refused; a move would erase its own copy. "/a" to "/a/b" gives
  // 403, "/a" to "/ab" passes.
  if (to == from || to.starts_with(from == "/" ? "/" : from + "/"))
    return Fail(internal::HTTPErrorf(403, "{} is within {}", to, from));
  if (auto err = CheckParent(to)) return Fail(err);
  bool exists = nodes_.contains(to);
  if (exists && !overwrite) return Fail(internal::HTTPErrorf(412, "{} exists", to));
  // The copies are gathered before anything is erased, because the target may lie above the
  // source: copying "/a/b" over "/a" erases "/a/b" as well.
  std::vector<std::pair<std::string, Node>> copies;
  for (const auto& k : recursive ? Subtree(from) : std::vector<std::string>{from}) {
    Node n = nodes_.at(k);
    n.etag = fmt::format("t{}", nextTag_++);
    // Swaps the leading path: from "/a" to "/x", the key "/a/b/c" keeps "/b/c" and becomes
    // "/x/b/c".
    copies.emplace_back(to + k.substr(from.size()), std::move(n));
  }
  if (exists) Erase(to);
  for (auto& [k, n] : copies) nodes_[k] = std::move(n);
  return !exists;
}

orvo::Result<bool> MemTree::Copy(const webdav::Request& r, const webdav::Href& dest, bool recursive,
                                 bool overwrite) {
  std::lock_guard lk(mu_);
  return CopyLocked(Key(r.Path()), Key(dest.Path), recursive, overwrite);
}

orvo::Result<bool> MemTree::Move(const webdav::Request& r, const webdav::Href& dest,
                                 bool overwrite) {
  std::lock_guard lk(mu_);
  std::string from = Key(r.Path());
  auto created = CopyLocked(from, Key(dest.Path), true, overwrite);
  // Tests whether the copy succeeded, not the bool inside: a move that replaced its target yields
  // false and still removes the source.
  if (created) Erase(from);
  return created;
}

orvo::Result<webdav::Backend::OptionsResult> MemTree::Options(const webdav::Request&) {
  // The request is not looked at, so the methods are the same for a path that does not exist.
  return OptionsResult{{},
                       {"OPTIONS", "GET", "HEAD", "PUT", "DELETE", "MKCOL", "COPY", "MOVE",
                        "PROPFIND", "PROPPATCH"}};
}

orvo::Result<webdav::MultiStatus> MemTree::PropFind(const webdav::Request& r,
                                                    const webdav::PropFind& pf,
                                                    webdav::Depth depth) {
  std::lock_guard lk(mu_);
  std::string key = Key(r.Path());
  if (!nodes_.contains(key)) return Fail(NewHTTPError(404));
  std::vector<std::string> keys;
  // Depth one adds the direct children and infinity the whole subtree; any other depth leaves just
  // the node itself.
  for (const auto& k : Subtree(key))
    if (k == key || depth == webdav::Depth::Infinity ||
        (depth == webdav::Depth::One && Parent(k) == key))
      keys.push_back(k);
  std::vector<internal::Response> responses;
  for (const auto& k : keys) {
    const Node n = nodes_.at(k);
    webdav::PropFindTable table;
    // The value is captured by copy, since the table calls the function after this scope's
    // temporaries are gone.
    auto value = [](webdav::RawXMLValue v) {
      return [v](const webdav::RawXMLValue&) -> orvo::Result<webdav::RawXMLValue> { return v; };
    };
    table[internal::ResourceTypeName] = value(internal::EncodeRawXMLElement(
        n.collection ? internal::NewResourceType({internal::CollectionName})
                     : internal::ResourceType{}));
    table[internal::GetLastModifiedName] =
        value(internal::EncodeRawXMLElement(internal::GetLastModified{internal::Time{n.modified}}));
    if (!n.collection) {
      table[internal::GetContentLengthName] =
          value(internal::EncodeRawXMLElement(internal::GetContentLength{int64_t(n.data.size())}));
      table[internal::GetContentTypeName] =
          value(internal::EncodeRawXMLElement(internal::GetContentType{n.contentType}));
      table[internal::GetETagName] =
          value(internal::EncodeRawXMLElement(internal::GetETag{internal::ETag{n.etag}}));
    }
    // Dead properties go in last, so one stored under a name set above replaces that value in the
    // answer.
    for (const auto& [name, raw] : n.props) table[name] = value(raw);
    // Collections are reported with a final slash, "/a" as "/a/"; the root already has one.
    std::string path = k == "/" || !n.collection ? k : k + "/";
    auto resp = webdav::NewPropFindResponse(path, pf, table);
    if (!resp) return Fail(resp.error());
    responses.push_back(std::move(*resp));
  }
  return internal::NewMultiStatus(std::move(responses));
}

orvo::Result<webdav::internal::Response> MemTree::PropPatch(const webdav::Request& r,
                                                            const webdav::PropertyUpdate& pu) {
  std::lock_guard lk(mu_);
  std::string key = Key(r.Path());
  auto it = nodes_.find(key);
  if (it == nodes_.end()) return Fail(NewHTTPError(404));
  // Removals, then settings: the record keeps the two apart.
  internal::Response resp;
  resp.Hrefs.push_back(webdav::Href::FromPath(r.Path()));
  for (const auto& rm : pu.Remove)
    for (const auto& raw : rm.Prop.Raw) {
      auto name = raw.XMLName();
      if (!name) continue;
      it->second.props.erase(*name);
      // Removing a property that was not there also answers 200; the element carries the name
      // without a value.
      resp.EncodeProp(200, internal::NewRawXMLElement(*name, {}, {}));
    }
  for (const auto& set : pu.Set)
    for (const auto& raw : set.Prop.Raw) {
      auto name = raw.XMLName();
      if (!name) continue;
      // Replaces an earlier value of the same name. The node's etag and modification time stay as
      // they are.
      it->second.props[*name] = raw;
      resp.EncodeProp(200, internal::NewRawXMLElement(*name, {}, {}));
    }
  return resp;
}

}  // namespace orvo::tests::dav
