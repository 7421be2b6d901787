// Typed API operations over the router: an operation declares its input as a
// record of path, query, header and cookie parameters and a JSON or
// multipart body, and its output as a record of response headers and a JSON
// or raw-byte body. The layer reads and checks the input before the handler
// runs, writes the output (200 with a body, 204 without), answers every
// failure with a problem document (RFC 9457) and describes every operation in
// an OpenAPI document built from the same record descriptions.
//
//   struct FileIn {
//     std::string Authorization; int64_t Id = 0; std::string Section;
//   };
//   BOOST_DESCRIBE_STRUCT(FileIn, (), (Authorization, Id, Section))
//   ORVO_API_FIELDS(FileIn, {"Authorization", typed::Header, "Authorization", typed::Required},
//                   {"Id", typed::Path, "id"}, {"Section", typed::Path, "section"})
//
//   struct FileOut { std::string ContentType; typed::RawBody Body; };
//   BOOST_DESCRIBE_STRUCT(FileOut, (), (ContentType, Body))
//   ORVO_API_FIELDS(FileOut, {"ContentType", typed::Header, "Content-Type"})
//
// A member named Body is the body: JSON through the house's codec (keys,
// omitted members and the like come from the record's key table), raw bytes
// for RawBody. An input with members of the form locations takes a
// multipart/form-data body instead. An output without Body answers 204.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include "internal/common/context.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/error.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/router/router.h"

namespace orvo::engines::router::typed {

namespace json = boost::json;

// Where a member of an input or output record comes from or goes to.
enum Location : unsigned {
  Path,       // a path segment "{name}" of the operation's path
  Query,      // a query parameter
  Header,     // a request header (input) or a reply header (output)
  Cookie,     // a request cookie
  FormField,  // a text field of a multipart/form-data body
  FormFiles,  // the file parts of that name of a multipart/form-data body
};

enum ParamFlags : unsigned {
  Optional = 0,
  // The request is refused (422) when the value is absent or empty.
  Required = 1u << 0,
};

struct ParamDecl {
  std::string_view member;
  Location in;
  std::string_view name;
  unsigned flags = Optional;
};

inline constexpr std::array<ParamDecl, 0> OrvoApiFieldsNone{};

template <class T>
constexpr auto ApiFieldsOf() {
  if constexpr (requires { OrvoApiFields(static_cast<const T*>(nullptr)); })
    return OrvoApiFields(static_cast<const T*>(nullptr));
  else
    return OrvoApiFieldsNone;
}

template <class T>
constexpr std::optional<ParamDecl> ApiFieldFor(std::string_view member) {
  for (const auto& f : ApiFieldsOf<T>())
    if (f.member == member) return f;
  return std::nullopt;
}

// A body of raw bytes, written as it is. Its content type is the output's
// "Content-Type" header member, or application/octet-stream.
struct RawBody {
  std::string Data;
};

// A file part of a multipart body. Its bytes are kept in an unlinked
// temporary file, so a large upload is not held in memory beside the
// request.
class FormFile {
 public:
  std::string Filename;
  std::string ContentType;
  uint64_t Size = 0;

  // The part's bytes, read from the temporary file.
  orvo::Result<std::string> ReadAll() const;
  // The temporary file's descriptor (read from offset 0 with pread); -1 for
  // a file without data.
  int Fd() const;

  struct Storage;
  std::shared_ptr<Storage> storage;
};

// The empty output: the operation answers 204.
struct Empty {};
BOOST_DESCRIBE_STRUCT(Empty, (), ())

// One entry of a problem document's error list.
struct ErrorDetail {
  std::string Message;
  std::string Location;  // "header.Authorization", "path.id", "body"...
  json::value Value;     // the rejected value; left out when null
};
BOOST_DESCRIBE_STRUCT(ErrorDetail, (), (Message, Location, Value))
ORVO_FIELDS(ErrorDetail, {"Message", "message", "", 0},
            {"Location", "location", "", common::jsoncodec::OmitEmpty},
            {"Value", "value", "", common::jsoncodec::OmitEmpty})

// The problem document (application/problem+json) of every failure.
struct ErrorModel {
  std::string Title;
  int64_t Status = 0;
  std::string Detail;
  std::vector<ErrorDetail> Errors;
};
BOOST_DESCRIBE_STRUCT(ErrorModel, (), (Title, Status, Detail, Errors))
ORVO_FIELDS(ErrorModel, {"Title", "title", "", 0}, {"Status", "status", "", 0},
            {"Detail", "detail", "", common::jsoncodec::OmitEmpty},
            {"Errors", "errors", "", common::jsoncodec::OmitEmpty})

// An operation as its registration describes it.
struct Operation {
  std::string Method;
  std::string Path;  // relative to the group, with "{name}" segments
  std::vector<std::string> Tags;
  std::string Summary;
  std::string Description;
  // Filled by the registration: the method followed by Path, and the full
  // path below the router's root.
  std::string OperationID;
  std::string FullPath;
};

// The operation's view of one request.
class OpContext {
 public:
  OpContext(router::Ctx& rc, const Operation& op) : rc_(rc), op_(op) {}
  // The request's context; it carries whatever the router's chain bound into
  // it (the router's request context among them).
  const common::Context& Context() const { return rc_.Context(); }
  const Operation& Op() const { return op_; }
  router::Ctx& Router() { return rc_; }

 private:
  router::Ctx& rc_;
  const Operation& op_;
};

using Next = std::function<void(OpContext&)>;
// Runs before the input is read; it calls next to go on, or writes a reply
// (WriteErr) and returns.
using Middleware = std::function<void(OpContext& ctx, const Next& next)>;

struct Config {
  std::string Title = "API";
  std::string Version = "1.0.0";
  // The OpenAPI document is served at this path with the endings ".json"
  // and ".yaml" (OpenAPI 3.1) and "-3.0.json" and "-3.0.yaml" (3.0); the
  // schemas of the records one by one below SchemasPath ("/schemas/Name.json").
  std::string OpenAPIPath = "/openapi";
  std::string SchemasPath = "/schemas";
  // A JSON body larger than this is refused (413) before it is decoded.
  uint64_t MaxJSONBodyBytes = uint64_t(1) << 20;
  // A multipart body larger than this, or with more parts, is refused (413)
  // before any part is kept.
  uint64_t MaxMultipartBytes = uint64_t(32) << 20;
  size_t MaxMultipartParts = 64;
};

class API;
class Group;

// Writes a problem document: the status, its text as title, detail and one
// entry per error (its text as message).
void WriteErr(const API& api, OpContext& ctx, int status, std::string detail,
              const std::vector<orvo::Error>& errs = {});
void WriteProblem(router::Ctx& c, int status, std::string detail,
                  std::vector<ErrorDetail> errors = {});

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public |
                                                         boost::describe::mod_inherited>;

// The schema that also admits null.
json::value Nullable(json::value schema);

// The JSON Schema of the C++ types of records, with the described records
// gathered as components, as the house's codec writes and reads them.
class Schemas {
 public:
  // A schema of T: a reference to a component for a described record.
  template <class T>
  json::value Of();
  const json::object& Components() const { return components_; }

 private:
  template <class T>
  void CollectProperties(json::object& props);
  std::string NameFor(const std::type_info& ti);
  std::map<std::type_index, std::string> names_;
  std::set<std::string> taken_;
  json::object components_;
};

template <class T>
void Schemas::CollectProperties(json::object& props) {
  namespace jc = common::jsoncodec;
  boost::mp11::mp_for_each<Members<T>>([&](auto D) {
    using Desc = decltype(D);
    constexpr jc::FieldSpec field = jc::FieldFor<T>(Desc::name);
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*Desc::pointer)>;
    if constexpr (field.flags & jc::Skip) {
      return;
    } else if constexpr (field.flags & jc::Inline) {
      CollectProperties<M>(props);
    } else {
      std::string key(jc::JsonKey<T>(Desc::name));
      if (!props.contains(key)) props[key] = Of<M>();
    }
  });
}

template <class T>
json::value Schemas::Of() {
  namespace jc = common::jsoncodec;
  if constexpr (std::is_same_v<T, bool>) {
    return json::object{{"type", "boolean"}};
  } else if constexpr (std::is_enum_v<T>) {
    return json::object{{"type", "integer"}};
  } else if constexpr (std::is_integral_v<T>) {
    json::object o{{"type", "integer"}, {"format", sizeof(T) <= 4 ? "int32" : "int64"}};
    if constexpr (std::is_unsigned_v<T>) o["minimum"] = 0;
    return o;
  } else if constexpr (std::is_floating_point_v<T>) {
    return json::object{{"type", "number"}, {"format", sizeof(T) == 4 ? "float" : "double"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json::object{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, jc::Bytes>) {
    return json::object{{"type", "string"}, {"contentEncoding", "base64"}};
  } else if constexpr (jc::detail::IsTimePoint<T>::value) {
    return json::object{{"type", "string"}, {"format", "date-time"}};
  } else if constexpr (jc::detail::IsDuration<T>::value) {
    return json::object{{"type", "integer"}, {"format", "int64"}};
  } else if constexpr (std::is_same_v<T, json::value> || jc::SelfEncoding<T>) {
    return json::object{};
  } else if constexpr (IsVector<T>::value) {
    return json::object{{"type", "array"}, {"items", Of<typename T::value_type>()}};
  } else if constexpr (IsOptional<T>::value) {
    return Nullable(Of<typename T::value_type>());
  } else if constexpr (jc::detail::IsSharedPtr<T>::value) {
    return Nullable(Of<typename T::element_type>());
  } else if constexpr (jc::detail::IsMap<T>::value) {
    return json::object{{"type", "object"},
                        {"additionalProperties", Of<typename T::mapped_type>()}};
  } else if constexpr (jc::detail::IsDescribed<T>) {
    auto [it, fresh] = names_.try_emplace(std::type_index(typeid(T)));
    if (fresh) {
      it->second = NameFor(typeid(T));
      std::string name = it->second;
      components_[name] = json::object{};  // stands in while members refer back
      json::object props;
      CollectProperties<T>(props);
      json::object schema{{"type", "object"}};
      if (!props.empty()) schema["properties"] = std::move(props);
      components_[name] = std::move(schema);
    }
    return json::object{{"$ref", "#/components/schemas/" + it->second}};
  } else {
    static_assert(sizeof(T) == 0, "type has no schema");
  }
}

// A parameter's text as the member's type; the message of the refusal when
// it does not convert.
std::optional<std::string> FromText(std::string& f, const std::vector<std::string>& v);
std::optional<std::string> FromText(bool& f, const std::vector<std::string>& v);
std::optional<std::string> FromText(int64_t& f, const std::vector<std::string>& v);
std::optional<std::string> FromText(int32_t& f, const std::vector<std::string>& v);
std::optional<std::string> FromText(uint64_t& f, const std::vector<std::string>& v);
std::optional<std::string> FromText(double& f, const std::vector<std::string>& v);
std::optional<std::string> FromText(std::vector<std::string>& f, const std::vector<std::string>& v);
std::optional<std::string> FromText(std::vector<int64_t>& f, const std::vector<std::string>& v);
template <class T>
std::optional<std::string> FromText(std::optional<T>& f, const std::vector<std::string>& v) {
  T t{};
  auto msg = FromText(t, v);
  if (!msg) f = std::move(t);
  return msg;
}

// The schema of a parameter of type T.
template <class T>
json::value ParamSchema(Schemas& s) {
  return s.Of<T>();
}

// A member's text for a reply header; empty writes no header.
inline std::string ToText(const std::string& v) { return v; }
inline std::string ToText(bool v) { return v ? "true" : "false"; }
template <class T>
requires std::is_arithmetic_v<T> std::string ToText(T v) { return std::to_string(v); }

// The parts of a multipart/form-data body.
struct Part {
  std::string Name;
  bool IsFile = false;
  std::string Text;  // a field's value
  FormFile File;     // a file's bytes
};

// Reads a multipart body whose size was checked before; file parts go to
// temporary files. When it cannot be read: the status of the refusal (413
// for more than maxParts parts, 422 for a body that does not follow the
// format, 500 when a file cannot be kept) with its message.
struct MultipartResult {
  std::vector<Part> Parts;
  int Status = 0;
  std::string Message;
};
MultipartResult ReadMultipart(std::string_view body, std::string_view boundary, size_t maxParts);

// What the registration keeps of the operation for the document, and the
// operation itself, which the request handler refers to.
struct OpInfo {
  Operation Op;
  json::object Doc;  // the OpenAPI operation object
};

struct ApiState {
  explicit ApiState(router::Group b) : Base(std::move(b)) {}
  Config Cfg;
  router::Group Base;
  Schemas Schema;
  std::vector<std::shared_ptr<OpInfo>> Ops;
  std::set<std::string> Ids;
  std::set<std::string> Routes;  // method and full path
};

struct GroupState {
  std::shared_ptr<ApiState> Api;
  std::shared_ptr<GroupState> Parent;
  std::string Prefix;  // below the base group's prefix
  std::vector<Middleware> Mw;
};

// Registers a built operation with the router and the document: fails for
// an operation identifier or a route taken before.
orvo::Error AddOperation(const std::shared_ptr<GroupState>& g, std::shared_ptr<OpInfo> info,
                         std::function<void(OpContext&)> serve);

// One parameter object of the document.
json::object Parameter(std::string_view in, std::string_view name, bool required,
                       json::value schema);

bool ValueMissing(const std::vector<std::string>& v);
// Every "{name}" of the operation's path is a path member of the input and
// the other way round.
orvo::Error CheckPathParams(const Operation& op, const std::vector<std::string_view>& declared);
template <class In>
std::vector<std::string_view> PathParamsOf() {
  std::vector<std::string_view> out;
  for (const auto& f : ApiFieldsOf<In>())
    if (f.in == Path) out.push_back(f.name);
  return out;
}
std::string_view LocationName(Location in);
void WriteHandlerError(OpContext& ctx, const orvo::Error& err);
bool JSONMediaType(std::string_view contentType);
void DropRequestBody(router::Ctx& c);

template <class Desc>
constexpr bool IsBodyMember = std::string_view(Desc::name) == "Body";

template <class T>
constexpr bool HasForm() {
  for (const auto& f : ApiFieldsOf<T>())
    if (f.in == FormField || f.in == FormFiles) return true;
  return false;
}

// Every entry of an input or output table names a member of the record, so
// that a misspelt entry fails to compile.
template <class T>
consteval bool ApiTableNamesMembers() {
  for (const auto& f : ApiFieldsOf<T>()) {
    bool found = false;
    boost::mp11::mp_for_each<Members<T>>([&](auto D) {
      if (std::string_view(decltype(D)::name) == f.member) found = true;
    });
    if (!found) return false;
  }
  return true;
}

template <class In>
void DescribeInput(Schemas& s, json::object& doc) {
  json::array params;
  json::object formProps;
  json::array formRequired;
  boost::mp11::mp_for_each<Members<In>>([&](auto D) {
    using Desc = decltype(D);
    using M = std::remove_cvref_t<decltype(std::declval<In&>().*Desc::pointer)>;
    const std::optional<ParamDecl> decl = ApiFieldFor<In>(Desc::name);
    if (!decl) {
      if constexpr (!IsBodyMember<Desc>) {
        return;
      } else if constexpr (std::is_same_v<M, RawBody>) {
        doc["requestBody"] = json::object{
            {"required", true},
            {"content",
             json::object{{"application/octet-stream",
                           json::object{{"schema", json::object{{"type", "string"},
                                                                {"format", "binary"}}}}}}}};
      } else {
        bool required = !IsOptional<M>::value;
        json::value schema;
        if constexpr (IsOptional<M>::value)
          schema = s.Of<typename M::value_type>();
        else
          schema = s.Of<M>();
        doc["requestBody"] = json::object{
            {"required", required},
            {"content", json::object{{"application/json", json::object{{"schema", schema}}}}}};
      }
      return;
    }
    bool required = decl->in == Path || (decl->flags & Required);
    if (decl->in == FormField || decl->in == FormFiles) {
      json::value schema;
      if (decl->in == FormFiles) {
        json::object file{{"type", "string"}, {"format", "binary"}};
        if constexpr (IsVector<M>::value)
          schema = json::object{{"type", "array"}, {"items", file}};
        else
          schema = file;
      } else if constexpr (requires(M & m, std::vector<std::string> v) { FromText(m, v); }) {
        schema = ParamSchema<M>(s);
      }
      formProps[decl->name] = std::move(schema);
      if (required) formRequired.emplace_back(decl->name);
      return;
    }
    if constexpr (requires(M & m, std::vector<std::string> v) { FromText(m, v); }) {
      json::value schema;
      if constexpr (IsOptional<M>::value)
        schema = ParamSchema<typename M::value_type>(s);
      else
        schema = ParamSchema<M>(s);
      params.push_back(Parameter(LocationName(decl->in), decl->name, required, std::move(schema)));
    }
  });
  if (!params.empty()) doc["parameters"] = std::move(params);
  if (!formProps.empty()) {
    json::object schema{{"type", "object"}, {"properties", std::move(formProps)}};
    if (!formRequired.empty()) schema["required"] = std::move(formRequired);
    doc["requestBody"] = json::object{
        {"required", true},
        {"content",
         json::object{{"multipart/form-data", json::object{{"schema", std::move(schema)}}}}}};
  }
}

template <class Out>
void DescribeOutput(Schemas& s, json::object& doc) {
  json::object headers;
  json::object content;
  bool body = false;
  boost::mp11::mp_for_each<Members<Out>>([&](auto D) {
    using Desc = decltype(D);
    using M = std::remove_cvref_t<decltype(std::declval<Out&>().*Desc::pointer)>;
    const std::optional<ParamDecl> decl = ApiFieldFor<Out>(Desc::name);
    if (decl && decl->in == Header) {
      if constexpr (requires(M & m, std::vector<std::string> v) { FromText(m, v); })
        headers[decl->name] = json::object{{"schema", ParamSchema<M>(s)}};
      return;
    }
    if constexpr (IsBodyMember<Desc>) {
      body = true;
      if constexpr (std::is_same_v<M, RawBody>)
        content["application/octet-stream"] =
            json::object{{"schema", json::object{{"type", "string"}, {"format", "binary"}}}};
      else
        content["application/json"] = json::object{{"schema", s.Of<M>()}};
    }
  });
  json::object ok{{"description", body ? "OK" : "No Content"}};
  if (!headers.empty()) ok["headers"] = std::move(headers);
  if (body) ok["content"] = std::move(content);
  json::object responses;
  responses[body ? "200" : "204"] = std::move(ok);
  responses["default"] = json::object{
      {"description", "Error"},
      {"content",
       json::object{{"application/problem+json", json::object{{"schema", s.Of<ErrorModel>()}}}}}};
  doc["responses"] = std::move(responses);
}

// Reads the parameters and the body of the request into in; every refusal
// is gathered into errs, except a body refused whole (too large, of another
// type), which gives its status and message.
template <class In>
void ReadInput(const Config& cfg, router::Ctx& c, In& in, std::vector<ErrorDetail>& errs,
               int& status, std::string& message) {
  constexpr bool form = HasForm<In>();
  std::vector<Part> parts;
  bool formRead = false;
  if constexpr (form) {
    std::string ctype = c.Header("Content-Type");
    const std::string& body = c.Req().body();
    if (body.size() > cfg.MaxMultipartBytes) {
      status = 413;
      message = "request body is too large";
      return;
    }
    if (MediaType(ctype) != "multipart/form-data") {
      status = 415;
      message = "expected a multipart/form-data body";
      return;
    }
    auto r = ReadMultipart(body, MediaTypeParam(ctype, "boundary"), cfg.MaxMultipartParts);
    if (r.Status == 413) {
      status = 413;
      message = r.Message;
      return;
    }
    if (r.Status) {
      errs.push_back({r.Message, "body", nullptr});
    } else {
      parts = std::move(r.Parts);
      formRead = true;
    }
    // The files now live in their temporary files; the request's copy goes.
    DropRequestBody(c);
  }
  boost::mp11::mp_for_each<Members<In>>([&](auto D) {
    using Desc = decltype(D);
    using M = std::remove_cvref_t<decltype(std::declval<In&>().*Desc::pointer)>;
    auto& field = in.*Desc::pointer;
    const std::optional<ParamDecl> decl = ApiFieldFor<In>(Desc::name);
    if (!decl) {
      if constexpr (!IsBodyMember<Desc> || form) {
        return;
      } else if constexpr (std::is_same_v<M, RawBody>) {
        field.Data = c.Req().body();
      } else {
        const std::string& body = c.Req().body();
        if (body.size() > cfg.MaxJSONBodyBytes) {
          status = 413;
          message = "request body is too large";
          return;
        }
        if (!JSONMediaType(c.Header("Content-Type"))) {
          status = 415;
          message = "expected a JSON body";
          return;
        }
        if (body.empty()) {
          if (!IsOptional<M>::value) errs.push_back({"request body is required", "body", nullptr});
          return;
        }
        auto parsed = common::jsoncodec::Parse(body);
        if (!parsed) {
          errs.push_back({parsed.error().Text(), "body", nullptr});
          return;
        }
        if (auto err = common::jsoncodec::FromValue(*parsed, field)) {
          std::string loc = "body";
          auto* te = common::trace::As<common::jsoncodec::UnmarshalTypeError>(err);
          if (te && !te->Field().empty()) loc += "." + te->Field();
          errs.push_back({err.Text(), std::move(loc), nullptr});
        }
      }
      return;
    }
    std::string location = std::string(LocationName(decl->in)) + "." + std::string(decl->name);
    if (decl->in == FormFiles) {
      if constexpr (std::is_same_v<M, FormFile> || std::is_same_v<M, std::vector<FormFile>>) {
        if (!formRead) return;
        bool any = false;
        for (auto& p : parts) {
          if (!p.IsFile || p.Name != decl->name) continue;
          any = true;
          if constexpr (std::is_same_v<M, FormFile>) {
            field = p.File;
            break;
          } else {
            field.push_back(p.File);
          }
        }
        if (!any && (decl->flags & Required))
          errs.push_back(
              {"required form file is missing", "body." + std::string(decl->name), nullptr});
      }
      return;
    }
    std::vector<std::string> values;
    switch (decl->in) {
      case Path:
        if (c.HasParam(decl->name)) values.push_back(c.Param(decl->name));
        break;
      case Query: {
        const auto& q = c.QueryParams();
        auto [a, b] = q.equal_range(std::string(decl->name));
        for (auto it = a; it != b; ++it) values.push_back(it->second);
        break;
      }
      case Header: {
        std::string v = c.Header(decl->name);
        if (!v.empty()) values.push_back(std::move(v));
        break;
      }
      case Cookie:
        if (auto v = c.Cookie(decl->name)) values.push_back(std::move(*v));
        break;
      case FormField:
        if (!formRead) return;
        location = "body." + std::string(decl->name);
        for (auto& p : parts)
          if (!p.IsFile && p.Name == decl->name) values.push_back(p.Text);
        break;
      default:
        return;
    }
    if (ValueMissing(values)) {
      if (decl->in == Path || (decl->flags & Required))
        errs.push_back({fmt::format("required {} is missing",
                                    decl->in == FormField
                                        ? "form field"
                                        : std::string(LocationName(decl->in)) + " parameter"),
                        location, nullptr});
      return;
    }
    if constexpr (requires { FromText(field, values); }) {
      if (auto msg = FromText(field, values))
        errs.push_back({*msg, location, json::value(json::string(values.front()))});
    }
  });
}

template <class Out>
void WriteOutput(router::Ctx& c, Out& out) {
  bool body = false;
  boost::mp11::mp_for_each<Members<Out>>([&](auto D) {
    using Desc = decltype(D);
    using M = std::remove_cvref_t<decltype(std::declval<Out&>().*Desc::pointer)>;
    const std::optional<ParamDecl> decl = ApiFieldFor<Out>(Desc::name);
    if (decl && decl->in == Header) {
      if constexpr (requires(const M& m) { ToText(m); }) {
        std::string v = ToText(out.*Desc::pointer);
        if (!v.empty())
          c.Res().set(boost::beast::string_view(decl->name.data(), decl->name.size()), v);
      }
      return;
    }
    if (std::string_view(Desc::name) == "Body") body = true;
  });
  if (!body) {
    std::ignore = c.NoContent(204);
    return;
  }
  boost::mp11::mp_for_each<Members<Out>>([&](auto D) {
    using Desc = decltype(D);
    using M = std::remove_cvref_t<decltype(std::declval<Out&>().*Desc::pointer)>;
    if constexpr (!IsBodyMember<Desc>) {
      return;
    } else if constexpr (std::is_same_v<M, RawBody>) {
      bool typed = c.Res().find(boost::beast::http::field::content_type) != c.Res().end();
      std::ignore = c.Blob(200, typed ? "" : "application/octet-stream",
                           std::move((out.*Desc::pointer).Data));
    } else {
      auto text = common::jsoncodec::Marshal(out.*Desc::pointer);
      std::ignore = c.JSON(200, text ? std::move(*text) : std::string("null"));
    }
  });
}

}  // namespace detail

// The typed API over a group of a router: it holds the operations'
// descriptions and serves the OpenAPI document and the schemas below the
// group's prefix. Operations are registered before the router serves; the
// router's routes keep what they need, so the API object may go.
class API {
 public:
  API(router::Group base, Config cfg);
  // The group of the base's own prefix.
  Group Root() const;
  const Config& Settings() const { return state_->Cfg; }
  // The OpenAPI 3.1 document, and its 3.0 form.
  json::value OpenAPI() const;
  json::value OpenAPI30() const;

 private:
  explicit API(std::shared_ptr<detail::ApiState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ApiState> state_;
};

// A prefix of the API with typed middlewares of its own, which run before
// the input of its operations is read (those of the enclosing groups
// first).
class Group {
 public:
  explicit Group(std::shared_ptr<detail::GroupState> s) : state_(std::move(s)) {}
  Group NewGroup(std::string_view prefix) const;
  void UseMiddleware(Middleware m) { state_->Mw.push_back(std::move(m)); }
  const std::string& Prefix() const { return state_->Prefix; }
  const std::shared_ptr<detail::GroupState>& State() const { return state_; }

 private:
  std::shared_ptr<detail::GroupState> state_;
};

template <class In, class Out>
using Handler = std::function<orvo::Result<Out>(OpContext& ctx, In& in)>;

// Registers one operation on the group. Its identifier is the method
// followed by the path relative to the group; a second operation with the
// same identifier, or on a route taken before, is refused here, at start.
template <class In, class Out>
orvo::Error Register(const Group& g, Operation op, Handler<In, Out> handler) {
  static_assert(detail::ApiTableNamesMembers<In>(), "the input table names a missing member");
  static_assert(detail::ApiTableNamesMembers<Out>(), "the output table names a missing member");
  auto info = std::make_shared<detail::OpInfo>();
  op.OperationID = op.Method + op.Path;
  op.FullPath = g.State()->Api->Base.Prefix() + g.Prefix() + op.Path;
  if (auto err = detail::CheckPathParams(op, detail::PathParamsOf<In>())) return err;
  info->Op = std::move(op);
  auto& api = *g.State()->Api;
  detail::DescribeInput<In>(api.Schema, info->Doc);
  detail::DescribeOutput<Out>(api.Schema, info->Doc);
  const Config* cfg = &api.Cfg;
  auto serve = [cfg, handler = std::move(handler)](OpContext& ctx) {
    In in{};
    std::vector<ErrorDetail> errs;
    int status = 0;
    std::string message;
    detail::ReadInput(*cfg, ctx.Router(), in, errs, status, message);
    if (status) {
      WriteProblem(ctx.Router(), status, std::move(message));
      return;
    }
    if (!errs.empty()) {
      WriteProblem(ctx.Router(), 422, "validation failed", std::move(errs));
      return;
    }
    auto out = handler(ctx, in);
    if (!out) {
      detail::WriteHandlerError(ctx, out.error());
      return;
    }
    detail::WriteOutput(ctx.Router(), *out);
  };
  return detail::AddOperation(g.State(), std::move(info), std::move(serve));
}

}  // namespace orvo::engines::router::typed
#define ORVO_API_FIELDS(Type, ...)                                                             \
  inline constexpr auto OrvoApiFields(const Type*) {                                           \
    return std::array<                                                                         \
        ::orvo::engines::router::typed::ParamDecl,                                             \
        std::initializer_list<::orvo::engines::router::typed::ParamDecl>{__VA_ARGS__}.size()>{ \
        {__VA_ARGS__}};                                                                        \
  }
