/*
 * Turns one HTTP message into one Backend call and its result into a response. ServeHTTP builds a
 * Request, Dispatch picks the step by method, and the step parses headers and body before it calls
 * the backend, so malformed input is refused before anything is stored or moved. Errors travel
 * back as return values and become a response in ServeHTTP alone. NewPropFindResponse stands apart
 * from that path: backends call it to build the answer of a single resource.
 */
#include "internal/engines/web/dav/webdav/webdav.h"

#include "internal/common/trace/trace.h"
#include "internal/types/errors.h"

namespace orvo::engines::web::dav::webdav {

namespace trace = orvo::common::trace;
namespace http = boost::beast::http;
using internal::HTTPErrorFromError;
using internal::NewHTTPError;

// Reads Value as one entity tag. The wildcard "*" is not a tag, so IsWildcard has to be asked
// first.
orvo::Result<std::string> ConditionalMatch::ETag() const {
  internal::ETag e;
  if (auto err = e.UnmarshalText(Value)) return Fail(err);
  return e.Value;
}

orvo::Result<Request> Request::From(const common::Context& ctx, const engines::Request& msg) {
  auto url = Href::Parse(msg.target());
  if (!url) return Fail(NewHTTPError(400, url.error()));
  // The Request keeps pointers to ctx and msg and owns just the parsed URL, so both must outlive
  // it.
  return Request(ctx, msg, std::move(*url));
}

namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) {
    if (!s.empty()) s += ", ";
    s += i;
  }
  return s;
}

orvo::Error ServeOptions(Backend& b, engines::Response& w, const Request& r) {
  auto opts = b.Options(r);
  if (!opts) return opts.error();
  // Class 2 means locking, which Dispatch has no method for, so it is not announced. With Caps
  // {"calendar-access"} the header reads "1, 3, calendar-access".
  std::vector<std::string> dav = {"1", "3"};
  dav.insert(dav.end(), opts->Caps.begin(), opts->Caps.end());
  w.set("DAV", Join(dav));
  w.set(http::field::allow, Join(opts->Allow));
  w.result(204);
  return nullptr;
}

orvo::Error ServePropFind(Backend& b, engines::Response& w, const Request& r) {
  PropFind pf;
  // A request without a body asks for every property (RFC 4918): clients
  // send that after following a redirect, which drops the body and its
  // type (python-caldav on the well-known path).
  if (r.Message().body().empty() && r.Message()[http::field::content_type].empty())
    pf.AllProp = internal::Empty{};
  else if (auto err = internal::DecodeXMLRequest(r.Message(), pf))
    return err;
  // PROPFIND without a Depth header means infinity (RFC 4918), so a backend must expect a walk of
  // the whole tree from a request that names no depth.
  Depth depth = Depth::Infinity;
  if (std::string_view d = r.Header("Depth"); !d.empty()) {
    auto parsed = internal::ParseDepth(d);
    if (!parsed) return NewHTTPError(400, parsed.error());
    depth = *parsed;
  }
  auto ms = b.PropFind(r, pf, depth);
  if (!ms) return ms.error();
  return internal::ServeMultiStatus(r.Context(), w, std::move(*ms));
}

orvo::Error ServePropPatch(Backend& b, engines::Response& w, const Request& r) {
  PropertyUpdate pu;
  // Unlike PROPFIND, an empty body has no special meaning here and goes through the decoder like
  // any other.
  if (auto err = internal::DecodeXMLRequest(r.Message(), pu)) return err;
  auto resp = b.PropPatch(r, pu);
  if (!resp) return resp.error();
  return internal::ServeMultiStatus(r.Context(), w, internal::NewMultiStatus({std::move(*resp)}));
}

orvo::Error ServeCopyMove(Backend& b, engines::Response& w, const Request& r, bool copy) {
  std::string_view destText = r.Header("Destination");
  if (destText.empty())
    return NewHTTPError(400, NewError("webdav: missing Destination header in MOVE request"));
  auto dest = Href::Parse(destText);
  if (!dest)
    return NewHTTPError(
        400, Wrapf("webdav: marlformed Destination header in MOVE request: {}", W(dest.error())));
  // An absent Overwrite header means true (RFC 4918), so an existing destination may be replaced
  // unless the client forbids it.
  bool overwrite = true;
  if (std::string_view o = r.Header("Overwrite"); !o.empty()) {
    auto parsed = internal::ParseOverwrite(o);
    if (!parsed) return NewHTTPError(400, parsed.error());
    overwrite = *parsed;
  }
  Depth depth = Depth::Infinity;
  if (std::string_view d = r.Header("Depth"); !d.empty()) {
    auto parsed = internal::ParseDepth(d);
    if (!parsed) return NewHTTPError(400, parsed.error());
    depth = *parsed;
  }
  orvo::Result<bool> created = false;
  if (copy) {
    // COPY takes depth 0, the resource alone, or infinity, with all below it; the backend sees
    // these as recursive false or true, which leaves no way to express depth 1.
    if (depth == Depth::One)
      return NewHTTPError(400, NewError("webdav: \"Depth: 1\" is not supported in COPY request"));
    created = b.Copy(r, *dest, depth == Depth::Infinity, overwrite);
  } else {
    // A MOVE always takes the whole subtree, so depth 0 is refused as well as 1; a request without
    // the header passes by the default above.
    if (depth != Depth::Infinity)
      return NewHTTPError(400,
                          NewError("webdav: only \"Depth: infinity\" is accepted in MOVE request"));
    created = b.Move(r, *dest, overwrite);
  }
  if (!created) return created.error();
  // 201 tells the client that the destination is new, 204 that an existing one was replaced.
  w.result(*created ? 201 : 204);
  return nullptr;
}

// Returns null once the response is written; an error leaves the writing to ServeHTTP. Methods are
// compared as exact text, so "get" ends at the 405.
orvo::Error Dispatch(Backend& b, engines::Response& w, const Request& r) {
  std::string_view m = r.Message().method_string();
  if (m == "GET" || m == "HEAD") return b.HeadGet(w, r);
  if (m == "PUT") {
    auto href = b.Put(r);
    if (!href) {
      // The failed precondition is told apart here because EtagError would otherwise be answered
      // like any ordinary error, and the client could not see that its copy is outdated.
      if (trace::Is(href.error(), types::EtagError)) {
        w.result(412);
        w.body().clear();
        return nullptr;
      }
      return href.error();
    }
    if (*href) w.set(http::field::location, (*href)->String());
    w.result(201);
    return nullptr;
  }
  if (m == "DELETE") {
    if (auto err = b.Delete(r)) return err;
    w.result(204);
    return nullptr;
  }
  if (m == "MKCOL") {
    if (auto err = b.Mkcol(r)) return err;
    w.result(201);
    return nullptr;
  }
  if (m == "COPY" || m == "MOVE") return ServeCopyMove(b, w, r, m == "COPY");
  if (m == "OPTIONS") return ServeOptions(b, w, r);
  if (m == "PROPFIND") return ServePropFind(b, w, r);
  if (m == "PROPPATCH") return ServePropPatch(b, w, r);
  return NewHTTPError(405, NewError("webdav: unsupported method"));
}

}  // namespace

void Handler::ServeHTTP(const common::Context& ctx, engines::Request& req,
                        engines::Response& res) const {
  if (!Backend) {
    internal::ServeError(res, NewError("webdav: no backend available"));
    return;
  }
  auto r = Request::From(ctx, req);
  if (!r) {
    internal::ServeError(res, r.error());
    return;
  }
  if (auto err = Dispatch(*Backend, res, *r)) internal::ServeError(res, err);
}

orvo::Result<internal::Response> NewPropFindResponse(const std::string& path, const PropFind& pf,
                                                     PropFindTable& table) {
  internal::Response resp = internal::NewOKResponse(path);
  if (!table.contains(internal::ResourceTypeName))
    table[internal::ResourceTypeName] = [](const RawXMLValue&) -> orvo::Result<RawXMLValue> {
      return internal::EncodeRawXMLElement(internal::ResourceType{});
    };
  auto empty = [](const Name& n) { return internal::NewRawXMLElement(n, {}, {}); };
  // The cast is unchecked and relies on HTTPErrorFromError giving an HTTPError for whatever error
  // a property function returns.
  auto code = [](const orvo::Error& err) {
    return static_cast<const internal::HTTPError*>(HTTPErrorFromError(err).get())->Code;
  };
  // The three forms are tried in this order and the first one present wins. propname lists names
  // without calling the functions, so it costs no lookups and cannot fail on a value.
  if (pf.PropName) {
    for (const auto& [name, fn] : table) resp.EncodeProp(200, empty(name));
  } else if (pf.AllProp) {
    // A property whose function fails is reported empty under its own status, while the rest keep
    // 200: one broken value does not lose the resource.
    for (const auto& [name, fn] : table) {
      auto v = fn(empty(name));
      if (v)
        resp.EncodeProp(200, std::move(*v));
      else
        resp.EncodeProp(code(v.error()), empty(name));
    }
  } else if (pf.Prop) {
    // Answers follow the order of the request, and a property named twice is answered twice.
    for (const auto& raw : pf.Prop->Raw) {
      auto name = raw.XMLName();
      if (!name) continue;
      // The empty element of a requested property shares the request's
      // captured document: a request for a million properties costs no
      // million new elements.
      auto it = table.find(*name);
      if (it == table.end()) {
        resp.EncodeProp(404, raw.EmptyElement());
        continue;
      }
      auto v = it->second(raw);
      if (v)
        resp.EncodeProp(200, std::move(*v));
      else
        resp.EncodeProp(code(v.error()), raw.EmptyElement());
    }
  } else {
    return Fail(
        NewHTTPError(400, NewError("webdav: request missing propname, allprop or prop element")));
  }
  return resp;
}

}  // namespace orvo::engines::web::dav::webdav
