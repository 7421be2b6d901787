// CardDAV (RFC 6352) over the WebDAV core: the records an address-book
// store exchanges with the protocol, the store's interface, the handler that
// answers REPORT and the well-known path itself and gives every other method
// to the core with the address-book resource tree behind it, and the vCard
// writer of every card that leaves the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/common/vcard/vcard.h"
#include "internal/engines/server.h"
#include "internal/engines/web/dav/webdav/webdav.h"
#include "internal/types/groupware.h"

namespace orvo::engines::web::dav::webdav::carddav {

using common::Context;
namespace vcard = common::vcard;
using Time = std::chrono::system_clock::time_point;

inline const std::string Namespace = "urn:ietf:params:xml:ns:carddav";

struct AddressDataType {
  std::string ContentType;
  std::string Version;
  bool operator==(const AddressDataType&) const = default;
};

// An address book collection as the store gives it.
struct AddressBook {
  std::string Path;  // ends in "/"
  std::string Name;
  std::string Description;
  int64_t MaxResourceSize = 0;  // 0 or less: none announced
  std::vector<AddressDataType> SupportedAddressData;
  // The stored book with the caller's access to it.
  std::shared_ptr<types::SharedBook> Internal;

  // Whether the book takes that form; an empty list takes text/vcard 3.0.
  bool SupportsAddressData(std::string_view contentType, std::string_view version) const;
};

// One contact resource.
struct AddressObject {
  // The href of its answers; may be a name relative to the book's path.
  std::string Path;
  Time ModTime{};             // the zero time: unknown
  int64_t ContentLength = 0;  // 0 or less: unknown
  std::string ETag;           // unquoted; empty: none
  vcard::Card Card;
};

// The vCard properties a client asked for.
struct AddressDataRequest {
  std::vector<std::string> Props;
  bool AllProp = false;
  bool operator==(const AddressDataRequest&) const = default;
};

// "anyof", "allof" or empty when absent.
using FilterTest = std::string;
// "equals", "contains", "starts-with", "ends-with" or empty when absent.
using MatchType = std::string;

struct TextMatch {
  std::string Text;
  bool NegateCondition = false;
  carddav::MatchType MatchType;
  bool operator==(const TextMatch&) const = default;
};

struct ParamFilter {
  std::string Name;
  bool IsNotDefined = false;
  std::optional<carddav::TextMatch> TextMatch;
  bool operator==(const ParamFilter&) const = default;
};

struct PropFilter {
  std::string Name;
  FilterTest Test;
  bool IsNotDefined = false;
  std::vector<carddav::TextMatch> TextMatches;
  std::vector<ParamFilter> Params;
  bool operator==(const PropFilter&) const = default;
};

struct AddressBookQuery {
  AddressDataRequest DataRequest;
  std::vector<PropFilter> PropFilters;
  carddav::FilterTest FilterTest;
  int64_t Limit = 0;  // 0: no limit asked
};

// The raw If-None-Match and If-Match headers of a PUT; the store judges
// them.
struct PutAddressObjectOptions {
  ConditionalMatch IfNoneMatch;
  ConditionalMatch IfMatch;
};

// The address-book store. Every call gets the request context, which
// carries the authenticated caller ("user", "domain"). An HTTPError chooses
// the status of the answer; the entity-tag conflict (types::EtagError)
// answers a PUT with 412; any other error answers 500.
class Backend {
 public:
  virtual ~Backend() = default;

  // Every address book the caller reaches.
  virtual orvo::Result<std::vector<AddressBook>> AddressBooks(const Context& ctx) = 0;
  // The caller's address book home set (ends in "/").
  virtual orvo::Result<std::string> AddressbookHomeSetPath(const Context& ctx) = 0;
  // The caller's principal (ends in "/").
  virtual orvo::Result<std::string> CurrentUserPrincipal(const Context& ctx) = 0;
  virtual orvo::Error DeleteAddressObject(const Context& ctx, const std::string& path) = 0;
  // A missing object is an HTTPError 404.
  virtual orvo::Result<AddressObject> GetAddressObject(const Context& ctx, const std::string& path,
                                                       const AddressDataRequest& req) = 0;
  virtual orvo::Result<std::vector<AddressObject>> ListAddressObjects(const Context& ctx,
                                                                      const AddressDataRequest& req,
                                                                      const AddressBook& book) = 0;
  // The path of the stored object.
  virtual orvo::Result<std::string> PutAddressObject(const Context& ctx, const std::string& path,
                                                     const vcard::Card& card,
                                                     const PutAddressObjectOptions& opts) = 0;
  virtual orvo::Result<std::vector<AddressObject>> QueryAddressObjects(
      const Context& ctx, const std::string& path, const AddressBookQuery& query) = 0;
};

class Handler {
 public:
  // prefix: the path the handler is mounted at ("/carddav"); one trailing
  // "/" is dropped.
  Handler(std::shared_ptr<carddav::Backend> backend, std::string prefix);

  // Answers one request of any method; every failure is answered.
  void ServeHTTP(const Context& ctx, engines::Request& req, engines::Response& res) const;

 private:
  std::shared_ptr<carddav::Backend> backend_;
  std::string prefix_;
};

// The core backend that serves the address-book resource tree under prefix
// from the store; one is made per request.
std::shared_ptr<webdav::Backend> NewTreeBackend(std::shared_ptr<carddav::Backend> backend,
                                                std::string prefix);

// The answer element of one contact for a PROPFIND-like request; REPORT
// answers use it as PROPFIND does.
orvo::Result<internal::Response> PropFindAddressObject(const Context& ctx,
                                                       carddav::Backend& backend,
                                                       const PropFind& pf, const AddressObject& ao);

// The writer of every card that leaves the server, into the text w (a GET
// body is made whole before anything is answered, so a card that cannot be
// written answers 500 and never a cut 200). Encode writes BEGIN, the first
// VERSION, every other property by name in byte order (occurrences in card
// order), END; CRLF line ends, no folding. Values are escaped (backslash,
// line break, comma) except PHOTO's; a carriage return, alone or before a
// line feed, is written as a line break, since a raw one breaks the content
// line for readers. Parameter values holding ":", ";" or "," are quoted.
// Fails with "vcard: VERSION field missing", and for a card the text form
// cannot carry (a bad name or group, a double quote or a control character
// in a parameter value); w is unchanged on failure.
struct VcardEncoder {
  std::string& w;
  orvo::Error Encode(const vcard::Card& card) const;
};

}  // namespace orvo::engines::web::dav::webdav::carddav
