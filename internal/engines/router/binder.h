// The request binder of the web engines: a handler's input record is filled
// from the path parameters, then (GET, DELETE and HEAD only) the query, then
// the body (JSON, XML, URL-encoded or multipart form). Path, query and form
// values reach only the members a record declares for them:
//
//   struct In { std::string Domain; int64_t Page = 0; std::string Name; };
//   BOOST_DESCRIBE_STRUCT(In, (), (Domain, Page, Name))
//   ORVO_BIND(In, {"Domain", router::Param, "domain"}, {"Page", router::Query, "page"},
//             {"Name", router::Form, "name"})
//
// JSON bodies use the record's JSON keys (jsoncodec), XML bodies the member
// names as element names.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::router {

enum BindSource : unsigned { Param = 1, Query = 2, Form = 4 };

struct BindSpec {
  std::string_view member;
  BindSource source;
  std::string_view name;
};

inline constexpr std::array<BindSpec, 0> OrvoBindNone{};

template <class T>
constexpr auto BindSpecsOf() {
  if constexpr (requires { OrvoBind(static_cast<const T*>(nullptr)); })
    return OrvoBind(static_cast<const T*>(nullptr));
  else
    return OrvoBindNone;
}

// A form value of a multipart body: its field name and text; file parts are
// kept with their file name.
struct FormPart {
  std::string Name;
  std::string FileName;
  std::string ContentType;
  std::string Data;
};

// The header lines of one part of a multipart body (between its boundary and
// the empty line).
struct PartHeader {
  std::string Name;
  std::string FileName;
  bool HasFileName = false;  // a filename parameter, empty or not
  std::string ContentType;
};
PartHeader ParsePartHeader(std::string_view headers);

// The parts of a multipart/form-data body with that boundary; an error for a
// body that does not follow the format.
orvo::Result<std::vector<FormPart>> ParseMultipart(std::string_view body,
                                                   std::string_view boundary);
// The parameter of a Content-Type header ("boundary"), unquoted; empty when
// absent.
std::string MediaTypeParam(std::string_view contentType, std::string_view name);
// The media type of a Content-Type header, lower-cased, without parameters.
std::string MediaType(std::string_view contentType);

namespace detail {

// Sets a member from the values given for its name: texts, booleans and
// integers take the first value, lists all of them. A value that does not
// convert gives the converter's message.
orvo::Error SetText(std::string& f, const std::vector<std::string>& v);
orvo::Error SetText(bool& f, const std::vector<std::string>& v);
orvo::Error SetText(int64_t& f, const std::vector<std::string>& v);
orvo::Error SetText(int32_t& f, const std::vector<std::string>& v);
orvo::Error SetText(uint64_t& f, const std::vector<std::string>& v);
orvo::Error SetText(double& f, const std::vector<std::string>& v);
orvo::Error SetText(std::vector<std::string>& f, const std::vector<std::string>& v);
orvo::Error SetText(std::vector<int64_t>& f, const std::vector<std::string>& v);

// Element texts of the root's children, by element name.
orvo::Result<std::map<std::string, std::vector<std::string>>> XMLFields(std::string_view body);

template <class T>
orvo::Error BindValues(T& v, unsigned source,
                       const std::function<std::vector<std::string>(std::string_view)>& values) {
  orvo::Error err;
  constexpr auto specs = BindSpecsOf<T>();
  if constexpr (boost::describe::has_describe_members<T>::value) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto m) {
      if (err) return;
      for (const auto& s : specs) {
        if (s.member != std::string_view(m.name) || !(s.source & source)) continue;
        auto vals = values(s.name);
        if (vals.empty()) return;
        auto& field = v.*m.pointer;
        if constexpr (requires { SetText(field, vals); }) err = SetText(field, vals);
        return;
      }
    });
  }
  return err;
}

template <class T>
orvo::Error BindXML(T& v, const std::map<std::string, std::vector<std::string>>& fields) {
  orvo::Error err;
  if constexpr (boost::describe::has_describe_members<T>::value) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto m) {
      if (err) return;
      auto it = fields.find(m.name);
      if (it == fields.end()) return;
      auto& field = v.*m.pointer;
      if constexpr (requires { SetText(field, it->second); }) err = SetText(field, it->second);
    });
  }
  return err;
}

orvo::Error BadRequest(const orvo::Error& err);

}  // namespace detail

// Fills v from the request. A value or body that cannot be read fails with
// HTTP 400 carrying the converter's or decoder's message, a body of another
// content type with HTTP 415; what was read before the failure stays in v.
template <class T>
orvo::Error Bind(Ctx& c, T& v) {
  auto fromParams = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [k, val] : c.Params())
      if (k == name) out.push_back(val);
    return out;
  };
  if (auto err = detail::BindValues(v, Param, fromParams)) return detail::BadRequest(err);
  auto method = c.Req().method();
  namespace http = boost::beast::http;
  if (method == http::verb::get || method == http::verb::delete_ || method == http::verb::head) {
    const auto& q = c.QueryParams();
    auto fromQuery = [&](std::string_view name) {
      std::vector<std::string> out;
      auto [a, b] = q.equal_range(std::string(name));
      for (auto it = a; it != b; ++it) out.push_back(it->second);
      return out;
    };
    if (auto err = detail::BindValues(v, Query, fromQuery)) return detail::BadRequest(err);
  }
  const std::string& body = c.Req().body();
  if (body.empty()) return {};
  std::string ctype = c.Header("Content-Type");
  std::string media = MediaType(ctype);
  if (media == "application/json") {
    if constexpr (boost::describe::has_describe_members<T>::value) {
      if (auto err = common::jsoncodec::Unmarshal(body, v)) return detail::BadRequest(err);
    }
    return {};
  }
  if (media == "application/xml" || media == "text/xml") {
    auto fields = detail::XMLFields(body);
    if (!fields) return detail::BadRequest(fields.error());
    if (auto err = detail::BindXML(v, *fields)) return detail::BadRequest(err);
    return {};
  }
  if (media == "application/x-www-form-urlencoded") {
    auto form = ParseQuery(body);
    auto fromForm = [&](std::string_view name) {
      std::vector<std::string> out;
      auto [a, b] = form.equal_range(std::string(name));
      for (auto it = a; it != b; ++it) out.push_back(it->second);
      return out;
    };
    if (auto err = detail::BindValues(v, Form, fromForm)) return detail::BadRequest(err);
    return {};
  }
  if (media == "multipart/form-data") {
    auto parts = ParseMultipart(body, MediaTypeParam(ctype, "boundary"));
    if (!parts) return detail::BadRequest(parts.error());
    auto fromForm = [&](std::string_view name) {
      std::vector<std::string> out;
      for (const auto& p : *parts)
        if (p.Name == name && p.FileName.empty()) out.push_back(p.Data);
      return out;
    };
    if (auto err = detail::BindValues(v, Form, fromForm)) return detail::BadRequest(err);
    return {};
  }
  return NewHTTPError(415);
}

}  // namespace orvo::engines::router

#define ORVO_BIND(Type, ...)                                                                \
  inline constexpr auto OrvoBind(const Type*) {                                             \
    return std::array<::orvo::engines::router::BindSpec,                                    \
                      std::initializer_list<::orvo::engines::router::BindSpec>{__VA_ARGS__} \
                          .size()>{{__VA_ARGS__}};                                          \
  }
