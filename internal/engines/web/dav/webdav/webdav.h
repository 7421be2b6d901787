// The WebDAV request handler: dispatches a request by its method to a
// resource tree behind Backend and writes the answer.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/engines/server.h"
#include "internal/engines/web/dav/webdav/internal/elements.h"
#include "internal/engines/web/dav/webdav/internal/internal.h"

namespace orvo::engines::web::dav::webdav {

using internal::Depth;
using internal::Href;
using internal::MultiStatus;
using internal::Name;
using internal::PropertyUpdate;
using internal::PropFind;
using internal::RawXMLValue;

// The most a DAV listener reads of one request body. Bodies are held in
// memory whole, and XML bodies are parsed whole, so the bound is the size of
// the largest calendar object or contact with its attachments.
inline constexpr uint64_t MaxRequestBodyBytes = uint64_t(16) << 20;

// The value of an If-Match or If-None-Match request header.
struct ConditionalMatch {
  std::string Value;

  bool IsSet() const { return !Value.empty(); }
  bool IsWildcard() const { return Value == "*"; }
  // The entity tag, unquoted; fails with "webdav: failed to unquote ETag: ...".
  orvo::Result<std::string> ETag() const;
};

// One request as the backend sees it: its context (which carries the
// authenticated user), the HTTP message and the decoded URL path.
class Request {
 public:
  // Fails with a 400 HTTPError when the request target is no URL.
  static orvo::Result<Request> From(const common::Context& ctx, const engines::Request& msg);

  const common::Context& Context() const { return *ctx_; }
  const engines::Request& Message() const { return *msg_; }
  const Href& URL() const { return url_; }
  // The decoded path of the request target.
  const std::string& Path() const { return url_.Path; }
  std::string_view Header(std::string_view name) const { return (*msg_)[name]; }
  const std::string& Body() const { return msg_->body(); }

 private:
  Request(const common::Context& ctx, const engines::Request& msg, Href url)
      : ctx_(&ctx), msg_(&msg), url_(std::move(url)) {}
  const common::Context* ctx_;
  const engines::Request* msg_;
  Href url_;
};

// The resource tree behind the handler. An HTTPError returned by an
// operation chooses the status of the answer; any other error answers 500.
class Backend {
 public:
  virtual ~Backend() = default;

  struct OptionsResult {
    std::vector<std::string> Caps;   // DAV compliance classes beyond 1 and 3
    std::vector<std::string> Allow;  // the allowed methods
  };

  // Copies the request's resource to dest; true when dest was created.
  virtual orvo::Result<bool> Copy(const Request& r, const Href& dest, bool recursive,
                                  bool overwrite) = 0;
  virtual orvo::Error Delete(const Request& r) = 0;
  // Answers GET or HEAD completely: status, headers and body.
  virtual orvo::Error HeadGet(engines::Response& w, const Request& r) = 0;
  virtual orvo::Error Mkcol(const Request& r) = 0;
  virtual orvo::Result<bool> Move(const Request& r, const Href& dest, bool overwrite) = 0;
  virtual orvo::Result<OptionsResult> Options(const Request& r) = 0;
  virtual orvo::Result<MultiStatus> PropFind(const Request& r, const webdav::PropFind& pf,
                                             Depth depth) = 0;
  virtual orvo::Result<internal::Response> PropPatch(const Request& r,
                                                     const PropertyUpdate& pu) = 0;
  // Stores the request body at the request path; the stored resource's
  // location when the backend tells it. A failed entity-tag precondition is
  // types::EtagError.
  virtual orvo::Result<std::optional<Href>> Put(const Request& r) = 0;
};

struct Handler {
  std::shared_ptr<webdav::Backend> Backend;

  // Answers one request; a router calls it for every method.
  void ServeHTTP(const common::Context& ctx, engines::Request& req, engines::Response& res) const;
};

// Gives the value of one property for an answer; it receives the requested
// property's element as received (an empty element for propname/allprop).
// A marshal-only value of a record (internal::EncodeRawXMLElement) or a
// captured element.
using PropFindFunc = std::function<orvo::Result<RawXMLValue>(const RawXMLValue& requested)>;
using PropFindTable = std::map<Name, PropFindFunc>;

// The answer element of one resource for a PROPFIND request from its table
// of properties; adds an empty resourcetype to the table when it has none.
orvo::Result<internal::Response> NewPropFindResponse(const std::string& path,
                                                     const webdav::PropFind& pf,
                                                     PropFindTable& table);

}  // namespace orvo::engines::web::dav::webdav
