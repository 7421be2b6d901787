// The element records of WebDAV requests and multistatus answers (RFC 4918),
// the value types with a text form, and the helpers that build answers from
// them and read them back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/trace/error.h"
#include "internal/engines/web/dav/webdav/internal/href.h"
#include "internal/engines/web/dav/webdav/internal/mapping.h"
#include "internal/engines/web/dav/webdav/internal/xml.h"

namespace orvo::engines::web::dav::webdav::internal {

inline const std::string Namespace = "DAV:";

inline const Name ResourceTypeName{Namespace, "resourcetype"};
inline const Name DisplayNameName{Namespace, "displayname"};
inline const Name GetContentLengthName{Namespace, "getcontentlength"};
inline const Name GetContentTypeName{Namespace, "getcontenttype"};
inline const Name GetLastModifiedName{Namespace, "getlastmodified"};
inline const Name GetETagName{Namespace, "getetag"};
inline const Name CurrentUserPrincipalName{Namespace, "current-user-principal"};
inline const Name CurrentUserPrivilegeSetName{Namespace, "current-user-privilege-set"};
inline const Name OwnerName{Namespace, "owner"};
inline const Name CollectionName{Namespace, "collection"};
inline const Name PrincipalName{Namespace, "principal"};
inline const Name PrivilegeRead{Namespace, "read"};
inline const Name PrivilegeReadAcl{Namespace, "read-acl"};
inline const Name PrivilegeReadCurrentUserPrivilegeSet{Namespace,
                                                       "read-current-user-privilege-set"};
inline const Name PrivilegeWrite{Namespace, "write"};
inline const Name PrivilegeWriteContent{Namespace, "write-content"};
inline const Name PrivilegeWriteProperties{Namespace, "write-properties"};
inline const Name PrivilegeBind{Namespace, "bind"};
inline const Name PrivilegeUnbind{Namespace, "unbind"};

// The standard reason phrase of an HTTP status code; empty for an unknown one.
std::string_view StatusText(int code);

// An HTTP status line of a multistatus: "HTTP/1.1 207 Multi-Status".
struct Status {
  int Code = 0;
  std::string Text;  // the reason phrase of Code when empty
  bool operator==(const Status&) const = default;

  std::string MarshalText() const;
  // Empty text leaves the status as it is.
  orvo::Error UnmarshalText(std::string_view s);
  // None for a 200 status; else an HTTPError of the code.
  orvo::Error Err() const;
};

// A point in time as an HTTP date: written as IMF-fixdate in UTC; read from
// IMF-fixdate, the obsolete RFC 850 form or the asctime form.
struct Time {
  std::chrono::system_clock::time_point Value;
  bool operator==(const Time&) const = default;

  std::string MarshalText() const;
  orvo::Error UnmarshalText(std::string_view s);
};

// An entity tag, without its quotes.
struct ETag {
  std::string Value;
  bool operator==(const ETag&) const = default;

  // The tag in double quotes, with backslash escapes.
  std::string MarshalText() const;
  // The text must be one quoted string of the written form.
  orvo::Error UnmarshalText(std::string_view s);
};

enum class Depth { Zero, One, Infinity };

// "0", "1" or "infinity".
std::string_view String(Depth d);
// Exactly "0", "1" or "infinity"; anything else fails with
// "webdav: invalid Depth value".
orvo::Result<Depth> ParseDepth(std::string_view s);
// "T" or "F"; anything else fails with "webdav: invalid Overwrite value".
orvo::Result<bool> ParseOverwrite(std::string_view s);

// An error that chooses the status of the answer. Its text is the code and
// the reason phrase, then ": " and the inner error when there is one.
class HTTPError : public orvo::ErrorValue {
 public:
  HTTPError(int code, orvo::Error err) : Code(code), Err(std::move(err)) {}
  std::string Text() const override;
  std::vector<orvo::Error> Unwrap() const override;

  int Code;
  orvo::Error Err;  // may be empty
};

orvo::Error NewHTTPError(int code, orvo::Error err = nullptr);

template <class... Args>
orvo::Error HTTPErrorf(int code, fmt::format_string<Args...> f, Args&&... args) {
  return NewHTTPError(code, Wrapf(f, std::forward<Args>(args)...));
}

// No error gives none; an HTTPError is returned as it is; any other error
// becomes an HTTPError 500 wrapping it. Only the outermost error counts.
orvo::Error HTTPErrorFromError(const orvo::Error& err);

// The first HTTPError along the chain of err, or null.
const HTTPError* FindHTTPError(const orvo::Error& err);

// True when the chain of err holds an HTTPError 404.
bool IsNotFound(const orvo::Error& err);

struct Prop {
  static inline const Name XMLName{Namespace, "prop"};
  std::vector<RawXMLValue> Raw;
  static constexpr auto XMLFields() { return std::make_tuple(Any(&Prop::Raw)); }

  // The first element of that name, or null.
  const RawXMLValue* Get(const Name& name) const;
  // Reads the element named like T into v; a 404 HTTPError when there is
  // none ("missing property {ns local}").
  template <Record T>
  orvo::Error Decode(T& v) const;
};

// A DAV error element. Put into an error chain, its text is its XML form and
// error answers carry it as their body.
struct Error : orvo::ErrorValue {
  static inline const Name XMLName{Namespace, "error"};
  std::vector<RawXMLValue> Raw;
  static constexpr auto XMLFields() { return std::make_tuple(Any(&Error::Raw)); }

  std::string Text() const override;
};

struct Privilege {
  static inline const Name XMLName{Namespace, "privilege"};
  RawXMLValue Raw;
  static constexpr auto XMLFields() { return std::make_tuple(Any(&Privilege::Raw)); }
};

struct Include {
  static inline const Name XMLName{Namespace, "include"};
  std::vector<RawXMLValue> Raw;
  static constexpr auto XMLFields() { return std::make_tuple(Any(&Include::Raw)); }
};

struct Location {
  static inline const Name XMLName{Namespace, "location"};
  internal::Href Href;
  static constexpr auto XMLFields() { return std::make_tuple(Child(&Location::Href, "href")); }
};

struct Remove {
  static inline const Name XMLName{Namespace, "remove"};
  internal::Prop Prop;
  static constexpr auto XMLFields() { return std::make_tuple(Child(&Remove::Prop, "prop")); }
};

struct Set {
  static inline const Name XMLName{Namespace, "set"};
  internal::Prop Prop;
  static constexpr auto XMLFields() { return std::make_tuple(Child(&Set::Prop, "prop")); }
};

struct PropertyUpdate {
  static inline const Name XMLName{Namespace, "propertyupdate"};
  std::vector<internal::Remove> Remove;
  std::vector<internal::Set> Set;
  static constexpr auto XMLFields() {
    return std::make_tuple(Child(&PropertyUpdate::Remove, "remove"),
                           Child(&PropertyUpdate::Set, "set"));
  }
};

struct PropFind {
  static inline const Name XMLName{Namespace, "propfind"};
  std::optional<internal::Prop> Prop;
  std::optional<Empty> AllProp;
  std::optional<internal::Include> Include;
  std::optional<Empty> PropName;
  static constexpr auto XMLFields() {
    return std::make_tuple(Child(&PropFind::Prop, "prop"), Child(&PropFind::AllProp, "allprop"),
                           Child(&PropFind::Include, "include"),
                           Child(&PropFind::PropName, "propname"));
  }
};

struct ResourceType {
  static inline const Name XMLName = ResourceTypeName;
  std::vector<RawXMLValue> Raw;
  static constexpr auto XMLFields() { return std::make_tuple(Any(&ResourceType::Raw)); }

  bool Is(const Name& name) const;
};

struct GetContentLength {
  static inline const Name XMLName = GetContentLengthName;
  std::int64_t Length = 0;
  static constexpr auto XMLFields() { return std::make_tuple(Text(&GetContentLength::Length)); }
};

struct GetContentType {
  static inline const Name XMLName = GetContentTypeName;
  std::string Type;
  static constexpr auto XMLFields() { return std::make_tuple(Text(&GetContentType::Type)); }
};

struct GetLastModified {
  static inline const Name XMLName = GetLastModifiedName;
  Time LastModified;
  static constexpr auto XMLFields() {
    return std::make_tuple(Text(&GetLastModified::LastModified));
  }
};

struct GetETag {
  static inline const Name XMLName = GetETagName;
  internal::ETag ETag;
  static constexpr auto XMLFields() { return std::make_tuple(Text(&GetETag::ETag)); }
};

struct DisplayName {
  static inline const internal::Name XMLName = DisplayNameName;
  std::string Name;
  static constexpr auto XMLFields() { return std::make_tuple(Text(&DisplayName::Name)); }
};

struct Owner {
  static inline const Name XMLName = OwnerName;
  internal::Href Href;
  static constexpr auto XMLFields() { return std::make_tuple(Child(&Owner::Href, "href")); }
};

struct CurrentUserPrincipal {
  static inline const Name XMLName = CurrentUserPrincipalName;
  internal::Href Href;
  std::optional<Empty> Unauthenticated;
  static constexpr auto XMLFields() {
    return std::make_tuple(Child(&CurrentUserPrincipal::Href, "href"),
                           Child(&CurrentUserPrincipal::Unauthenticated, "unauthenticated"));
  }
};

struct CurrentUserPrivilegeSet {
  static inline const Name XMLName = CurrentUserPrivilegeSetName;
  std::vector<internal::Privilege> Privilege;
  static constexpr auto XMLFields() {
    return std::make_tuple(Child(&CurrentUserPrivilegeSet::Privilege, "privilege"));
  }
};

// Properties of the calendar and address-book layers that hold one DAV:href,
// one text or one number under a name of their own. The name is held by
// reference: a copy in a template's static member could be made before the
// name itself is.
template <const Name& N>
struct HrefProperty {
  static constexpr const Name& XMLName = N;
  internal::Href Href;
  static constexpr auto XMLFields() {
    return std::make_tuple(ChildNS(&HrefProperty::Href, "DAV:", "href"));
  }
};

template <const Name& N>
struct TextProperty {
  static constexpr const Name& XMLName = N;
  std::string Text;
  static constexpr auto XMLFields() { return std::make_tuple(internal::Text(&TextProperty::Text)); }
};

template <const Name& N>
struct NumberProperty {
  static constexpr const Name& XMLName = N;
  std::int64_t Value = 0;
  static constexpr auto XMLFields() { return std::make_tuple(Text(&NumberProperty::Value)); }
};

// A multiget REPORT of either layer: the hrefs and what to answer of each.
template <const Name& N>
struct MultigetReport {
  static constexpr const Name& XMLName = N;
  std::vector<internal::Href> Hrefs;
  std::optional<internal::Prop> Prop;
  std::optional<Empty> AllProp;
  std::optional<Empty> PropName;
  static constexpr auto XMLFields() {
    return std::make_tuple(
        Child(&MultigetReport::Hrefs, "href"), Child(&MultigetReport::Prop, "prop"),
        Child(&MultigetReport::AllProp, "allprop"), Child(&MultigetReport::PropName, "propname"));
  }
};

struct PropStat {
  static inline const Name XMLName{Namespace, "propstat"};
  internal::Prop Prop;
  internal::Status Status;
  std::string ResponseDescription;
  std::optional<internal::Error> Error;
  static constexpr auto XMLFields() {
    return std::make_tuple(Child(&PropStat::Prop, "prop"), Child(&PropStat::Status, "status"),
                           OptionalChild(&PropStat::ResponseDescription, "responsedescription"),
                           Child(&PropStat::Error, "error"));
  }
};

struct Response {
  static inline const Name XMLName{Namespace, "response"};
  std::vector<internal::Href> Hrefs;
  std::vector<internal::PropStat> PropStats;
  std::string ResponseDescription;
  std::optional<internal::Status> Status;
  std::optional<internal::Error> Error;
  std::optional<internal::Location> Location;
  static constexpr auto XMLFields() {
    return std::make_tuple(Child(&Response::Hrefs, "href"), Child(&Response::PropStats, "propstat"),
                           OptionalChild(&Response::ResponseDescription, "responsedescription"),
                           Child(&Response::Status, "status"), Child(&Response::Error, "error"),
                           Child(&Response::Location, "location"));
  }

  // Puts the property into the first property group of that status code,
  // or into a new group at the end.
  void EncodeProp(int code, RawXMLValue v);
  template <Record T>
  void EncodeProp(int code, const T& v) {
    EncodeProp(code, EncodeRawXMLElement(v));
  }

  // None when the response has no status or a 2xx one; else an HTTPError of
  // the code around the error element (after the description, if any).
  orvo::Error Err() const;
  // The path of the one href, or the response's error.
  orvo::Result<std::string> Path() const;
  // Reads the property T of the response into v.
  template <Record T>
  orvo::Error DecodeProp(T& v) const;
};

struct MultiStatus {
  static inline const Name XMLName{Namespace, "multistatus"};
  std::vector<internal::Response> Responses;
  std::string ResponseDescription;
  std::string SyncToken;
  static constexpr auto XMLFields() {
    return std::make_tuple(Child(&MultiStatus::Responses, "response"),
                           OptionalChild(&MultiStatus::ResponseDescription, "responsedescription"),
                           OptionalChild(&MultiStatus::SyncToken, "sync-token"));
  }
};

// A response for the path with status 200.
Response NewOKResponse(std::string path);
// A response for the path with the status of the first HTTPError in err
// (else 500), the error's text as description and its error element.
Response NewErrorResponse(std::string path, const orvo::Error& err);
MultiStatus NewMultiStatus(std::vector<Response> responses);

// One empty element per name, in order.
ResourceType NewResourceType(const std::vector<Name>& names);
std::vector<Privilege> NewPrivilegeType(const std::vector<Name>& names);
PropFind NewPropNamePropFind(const std::vector<Name>& names);

// "{ns local}", the form property names take in messages.
std::string NameText(const Name& n);

template <Record T>
orvo::Error Prop::Decode(T& v) const {
  const RawXMLValue* raw = Get(T::XMLName);
  if (!raw) return NewHTTPError(404, Wrapf("missing property {}", NameText(T::XMLName)));
  return raw->Decode(v);
}

orvo::Error NewPropError(const Name& name, orvo::Error err);

template <Record T>
orvo::Error Response::DecodeProp(T& v) const {
  const Name& name = T::XMLName;
  if (auto err = Err()) return NewPropError(name, err);
  for (const auto& ps : PropStats) {
    const RawXMLValue* raw = ps.Prop.Get(name);
    if (!raw) continue;
    if (auto err = ps.Status.Err()) return NewPropError(name, err);
    if (auto err = raw->Decode(v)) return NewPropError(name, err);
    return nullptr;
  }
  return NewPropError(name, NewHTTPError(404, NewError("missing property")));
}

}  // namespace orvo::engines::web::dav::webdav::internal
