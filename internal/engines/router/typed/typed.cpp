/*
 * Registers typed HTTP operations on a router and describes them as OpenAPI documents. Groups
 * share one ApiState; AddOperation records an operation there and installs a handler that runs the
 * groups' middleware, outermost first, before the operation itself. Text values and multipart
 * bodies are converted by FromText and ReadMultipart, with uploaded files kept in unlinked
 * temporary files, and failures go out as problem documents. The documents are built from the same
 * shared state on request, so operations added after the API object was constructed appear in
 * them.
 */
#include "internal/engines/router/typed/typed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <yaml-cpp/yaml.h>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"

namespace orvo::engines::router::typed {

namespace trace = orvo::common::trace;
namespace journal = orvo::common::journal;
namespace jc = orvo::common::jsoncodec;

// ---- form files

struct FormFile::Storage {
  // Owns the descriptor and closes it on destruction. It is held through a shared_ptr, so copies
  // of a FormFile read the same open file and the last one to go closes it.
  int fd = -1;
  ~Storage() {
    if (fd >= 0) ::close(fd);
  }
};

// An empty upload has no storage, so -1 here can mean a file of zero bytes and not just a missing
// one.
int FormFile::Fd() const { return storage ? storage->fd : -1; }

orvo::Result<std::string> FormFile::ReadAll() const {
  std::string out;
  if (!storage || Size == 0) return out;
  out.resize(Size);
  uint64_t done = 0;
  while (done < Size) {
    // Reading at an explicit offset leaves the descriptor's own position alone. That position
    // stands at the end after StoreFile wrote the data, and it is shared by copies of this
    // FormFile.
    ssize_t n = ::pread(storage->fd, out.data() + done, Size - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(trace::Errorf("read the uploaded file: {}", std::strerror(errno)));
    // End of file before Size bytes is an error, since the string was already sized for the full
    // length and its tail would be zero bytes.
    if (n == 0) return Fail(trace::Error("read the uploaded file: it is shorter than received"));
    done += uint64_t(n);
  }
  return out;
}

namespace {

std::string TempDir() {
  const char* d = std::getenv("TMPDIR");
  return d && *d ? d : "/tmp";
}

// An unlinked file only this process can reach.
orvo::Result<int> OpenTemp() {
  std::string dir = TempDir();
  // O_TMPFILE creates a file that has no name at all. Not every file system supports it, so a
  // failure falls through to a named file that is unlinked at once; its data lives until the
  // descriptor is closed.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/orvo-upload-XXXXXX";
  // mkostemp replaces the X characters in name itself, so the unlink below removes the file that
  // was really created.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(trace::Errorf("make a temporary file: {}", std::strerror(errno)));
  ::unlink(name.c_str());
  return fd;
}

// Writes the bytes to a temporary file and returns a FormFile with just Size and storage set; the
// caller fills in the file name and type.
orvo::Result<FormFile> StoreFile(std::string_view data) {
  FormFile f;
  f.Size = data.size();
  // Empty data takes no descriptor, which is why Fd and ReadAll must cope with a null storage.
  if (data.empty()) return f;
  auto fd = OpenTemp();
  if (!fd) return Fail(fd.error());
  // The descriptor goes into storage before the first write, so an error return below closes it.
  f.storage = std::make_shared<FormFile::Storage>();
  f.storage->fd = *fd;
  while (!data.empty()) {
    // A write takes at most 1 MiB and may store less than asked; remove_prefix drops what was
    // stored and the loop goes on with the rest.
    ssize_t n = ::write(*fd, data.data(), std::min<size_t>(data.size(), size_t(1) << 20));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(trace::Errorf("keep an uploaded file: {}", std::strerror(errno)));
    data.remove_prefix(size_t(n));
  }
  return f;
}

}  // namespace

// ---- problem documents

void WriteProblem(router::Ctx& c, int status, std::string detail, std::vector<ErrorDetail> errors) {
  ErrorModel m;
  m.Title = std::string(StatusText(status));
  m.Status = status;
  m.Detail = std::move(detail);
  m.Errors = std::move(errors);
  auto text = jc::Marshal(m);
  // If the model cannot be marshalled the status still goes out, with "{}" as the body. A failure
  // to send has nobody left to report to and is ignored.
  std::ignore = c.Blob(status, "application/problem+json", text ? std::move(*text) : "{}");
}

void WriteErr(const API&, OpContext& ctx, int status, std::string detail,
              const std::vector<orvo::Error>& errs) {
  std::vector<ErrorDetail> list;
  // Just the text of the error is filled in; the other two fields stay empty.
  for (const auto& e : errs) list.push_back({e.Text(), {}, nullptr});
  WriteProblem(ctx.Router(), status, std::move(detail), std::move(list));
}

namespace detail {

// Widens a schema to accept null: {"type": "string"} becomes {"type": ["string", "null"]}. A
// reference has no type of its own to widen, so it is wrapped in an anyOf with the null type.
// Other schemas come back unchanged.
json::value Nullable(json::value schema) {
  if (!schema.is_object()) return schema;
  auto& o = schema.as_object();
  if (o.contains("$ref"))
    return json::object{{"anyOf", json::array{schema, json::object{{"type", "null"}}}}};
  if (auto* t = o.if_contains("type"); t && t->is_string()) {
    // Copied first because t points into the object whose "type" is replaced on the next line.
    json::value old = *t;
    o["type"] = json::array{old, "null"};
  }
  return schema;
}

// Claims a component name for a type. The short name goes to the first type that asks for it. A
// later call, even for the same type, gets a longer one, so callers must keep the name they were
// given.
std::string Schemas::NameFor(const std::type_info& ti) {
  std::string name = jc::detail::ShortClassName(ti);
  if (taken_.insert(name).second) return name;
  // Two records of one name in different packages: the package tells them
  // apart.
  std::string full = jc::detail::ClassName(ti);
  std::string joined;
  bool upper = true;
  // Joins the full name in capitalised pieces, dropping the separators: "store.user_item" becomes
  // "StoreUserItem".
  for (char c : full) {
    if (c == '.' || c == '_' || c == ':') {
      upper = true;
      continue;
    }
    joined += upper && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    upper = false;
  }
  for (std::string n = joined;; n = joined + std::to_string(taken_.size()))
    if (taken_.insert(n).second) return n;
}

namespace {

// Parses a whole decimal integer and returns a message on failure, nothing on success; out changes
// on success alone. For int32_t, "12" is stored, "12x" gives "expected integer" and "99999999999"
// gives "integer out of range".
template <class I>
std::optional<std::string> ParseInt(const std::string& s, I& out) {
  std::string_view t = s;
  // std::from_chars does not accept a leading "+", so it is removed here.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  I v{};
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) return "integer out of range";
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return "expected integer";
  out = v;
  return std::nullopt;
}

}  // namespace

// The FromText overloads share one contract: nothing returned means f was set, a string is the
// message for the client. The overloads for single values read v.front(), so v must not be empty.
std::optional<std::string> FromText(std::string& f, const std::vector<std::string>& v) {
  f = v.front();
  return std::nullopt;
}

std::optional<std::string> FromText(bool& f, const std::vector<std::string>& v) {
  const std::string& s = v.front();
  // The match is exact and case-sensitive: "True" or "yes" is refused.
  if (s == "true" || s == "1") return f = true, std::nullopt;
  if (s == "false" || s == "0") return f = false, std::nullopt;
  return "expected boolean";
}

std::optional<std::string> FromText(int64_t& f, const std::vector<std::string>& v) {
  return ParseInt(v.front(), f);
}
std::optional<std::string> FromText(int32_t& f, const std::vector<std::string>& v) {
  return ParseInt(v.front(), f);
}
std::optional<std::string> FromText(uint64_t& f, const std::vector<std::string>& v) {
  // std::from_chars takes no minus sign for unsigned types and would end in the general message;
  // this check gives a more precise one.
  if (!v.front().empty() && v.front()[0] == '-') return "expected unsigned integer";
  return ParseInt(v.front(), f);
}

std::optional<std::string> FromText(double& f, const std::vector<std::string>& v) {
  const std::string& s = v.front();
  // strtod sets errno on a range error but does not clear it on success, so an old value would be
  // mistaken for a failure.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // The empty string needs its own test: strtod stops at its start, which is also its end, so the
  // pointer comparison alone would accept it.
  if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE) return "expected number";
  f = d;
  return std::nullopt;
}

std::optional<std::string> FromText(std::vector<std::string>& f,
                                    const std::vector<std::string>& v) {
  f = v;
  return std::nullopt;
}

std::optional<std::string> FromText(std::vector<int64_t>& f, const std::vector<std::string>& v) {
  // Collected aside so that a bad item leaves f as it was; the message of the first bad item is
  // returned.
  std::vector<int64_t> out;
  for (const auto& s : v) {
    int64_t n = 0;
    if (auto msg = ParseInt(s, n)) return msg;
    out.push_back(n);
  }
  f = std::move(out);
  return std::nullopt;
}

// Walks the body from delimiter to delimiter. On success Parts holds the parts in body order, with
// plain fields copied into Text and files written to temporary storage. On failure Parts is empty,
// and Status and Message say what to reply.
MultipartResult ReadMultipart(std::string_view body, std::string_view boundary, size_t maxParts) {
  MultipartResult r;
  auto fail = [&](int status, std::string msg) {
    // Clearing the parts releases the temporary files already stored for this body, so a refusal
    // does not hand back half of it.
    r.Parts.clear();
    r.Status = status;
    r.Message = std::move(msg);
    return r;
  };
  if (boundary.empty()) return fail(422, "multipart body without a boundary");
  std::string delim = "--" + std::string(boundary);
  // After the first delimiter, the line end before a delimiter belongs to the delimiter and not to
  // the data, so it is searched for as one string and stays out of the part.
  std::string next = "\r\n" + delim;
  // First count the parts, so that a body of many small parts is refused
  // before anything of it is kept.
  size_t count = 0;
  for (size_t at = body.find(delim); at != std::string_view::npos;
       at = body.find(next, at + next.size())) {
    // A body of n parts has n + 1 delimiters, counting the closing one. With maxParts 2, three
    // delimiters pass and the fourth gives 413.
    if (++count > maxParts + 1) return fail(413, "too many parts in the multipart body");
  }
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return fail(422, "multipart body without its boundary");
  pos += delim.size();
  for (;;) {
    // "--" right after a delimiter marks the end of the body; what follows it is not read.
    if (body.substr(pos, 2) == "--") return r;
    if (body.substr(pos, 2) != "\r\n")
      return fail(422, "multipart boundary is not followed by a line end");
    pos += 2;
    size_t hdrEnd = body.find("\r\n\r\n", pos);
    if (hdrEnd == std::string_view::npos) return fail(422, "multipart part without its header end");
    Part part;
    PartHeader h = ParsePartHeader(body.substr(pos, hdrEnd - pos));
    part.Name = std::move(h.Name);
    part.IsFile = h.HasFileName;
    part.File.Filename = std::move(h.FileName);
    part.File.ContentType = std::move(h.ContentType);
    // Skips the four characters of the blank line that ends the headers.
    size_t dataStart = hdrEnd + 4;
    size_t end = body.find(next, dataStart);
    if (end == std::string_view::npos) return fail(422, "multipart body ends inside a part");
    std::string_view data = body.substr(dataStart, end - dataStart);
    if (part.IsFile) {
      // StoreFile returns a new FormFile that replaces part.File, so the name and type are set
      // aside and put back afterwards.
      std::string filename = std::move(part.File.Filename),
                  ctype = std::move(part.File.ContentType);
      auto f = StoreFile(data);
      if (!f) {
        // The cause, such as a full disk, goes to the journal, while the client gets a general
        // message.
        journal::Debug(f.error());
        return fail(500, "the upload could not be kept");
      }
      part.File = std::move(*f);
      part.File.Filename = std::move(filename);
      part.File.ContentType = std::move(ctype);
    } else {
      part.Text = std::string(data);
    }
    r.Parts.push_back(std::move(part));
    pos = end + next.size();
  }
}

json::object Parameter(std::string_view in, std::string_view name, bool required,
                       json::value schema) {
  return json::object{{"name", name}, {"in", in}, {"required", required}, {"schema", schema}};
}

// True for an empty list as well as for one holding nothing but empty strings, so "?a=" counts as
// missing.
bool ValueMissing(const std::vector<std::string>& v) {
  for (const auto& s : v)
    if (!s.empty()) return false;
  return true;
}

std::string_view LocationName(Location in) {
  switch (in) {
    case Path:
      return "path";
    case Query:
      return "query";
    case Header:
      return "header";
    case Cookie:
      return "cookie";
    default:
      return "body";
  }
}

// An HTTP error keeps its own status and text. Another error becomes a 500 with a fixed detail and
// its text in the error list.
void WriteHandlerError(OpContext& ctx, const orvo::Error& err) {
  journal::Debug(err);
  if (const auto* he = AsHTTPError(err)) {
    WriteProblem(ctx.Router(), he->Code(), he->Text());
    return;
  }
  WriteProblem(ctx.Router(), 500, "unexpected error occurred", {{err.Text(), {}, nullptr}});
}

// A missing type counts as JSON. The length test requires something before the suffix:
// "application/problem+json" passes, a bare "+json" does not.
bool JSONMediaType(std::string_view contentType) {
  std::string m = MediaType(contentType);
  return m.empty() || m == "application/json" ||
         (m.size() > 5 && m.compare(m.size() - 5, 5, "+json") == 0);
}

// Swapping with a temporary frees the memory, which clear() would keep allocated. Views into the
// body are invalid afterwards.
void DropRequestBody(router::Ctx& c) { std::string().swap(c.Req().body()); }

namespace {

// "{name}" segments of a path, in order.
std::vector<std::string> Templated(std::string_view path) {
  std::vector<std::string> out;
  for (size_t i = path.find('{'); i != std::string_view::npos; i = path.find('{', i + 1)) {
    size_t j = path.find('}', i);
    if (j == std::string_view::npos) break;
    out.emplace_back(path.substr(i + 1, j - i - 1));
  }
  return out;
}

// The router's form of a path: ":name" for "{name}".
std::string RouterPath(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); i++) {
    if (path[i] == '{') {
      size_t j = path.find('}', i);
      if (j != std::string_view::npos) {
        out += ':';
        out += path.substr(i + 1, j - i - 1);
        // Leaves i on the closing brace, and the loop's own increment then steps past it.
        i = j;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

std::string LowerMethod(std::string m) {
  for (char& c : m)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return m;
}

}  // namespace

// Compares in both directions: a path segment without a declared parameter would go unread, and a
// declared parameter without a segment could not get a value. The first mismatch is returned as an
// error.
orvo::Error CheckPathParams(const Operation& op, const std::vector<std::string_view>& declared) {
  auto used = Templated(op.Path);
  for (const auto& u : used)
    if (std::find(declared.begin(), declared.end(), u) == declared.end())
      return trace::Errorf("operation {}: the input declares no path parameter {}", op.OperationID,
                           u);
  for (auto d : declared)
    if (std::find(used.begin(), used.end(), d) == used.end())
      return trace::Errorf("operation {}: the path has no segment {{{}}}", op.OperationID, d);
  return {};
}

orvo::Error AddOperation(const std::shared_ptr<GroupState>& g, std::shared_ptr<OpInfo> info,
                         std::function<void(OpContext&)> serve) {
  ApiState& api = *g->Api;
  const Operation& op = info->Op;
  // Both duplicate checks run before the state is touched, so a refused operation leaves no id or
  // route behind.
  if (api.Ids.count(op.OperationID))
    return trace::Errorf("duplicate operation id {}", op.OperationID);
  std::string route = op.Method + " " + RouterPath(op.FullPath);
  if (api.Routes.count(route))
    return trace::Errorf("operation {}: the route {} {} is taken", op.OperationID, op.Method,
                         op.FullPath);
  api.Ids.insert(op.OperationID);
  api.Routes.insert(route);
  api.Ops.push_back(info);
  // The handler holds the group and, through it, the API state, so both live as long as the route
  // does.
  api.Base.Add(op.Method, RouterPath(g->Prefix + op.Path),
               [g, info, serve = std::move(serve)](router::Ctx& c) -> orvo::Error {
                 // The chain is gathered per request, so middleware added to a group after its
                 // operations still applies. The walk goes from the inner group to the root and is
                 // then read backwards: root middleware runs first, and within a group the order
                 // is that of Mw.
                 std::vector<const GroupState*> groups;
                 for (const GroupState* s = g.get(); s; s = s->Parent.get()) groups.push_back(s);
                 std::vector<const Middleware*> chain;
                 for (auto it = groups.rbegin(); it != groups.rend(); ++it)
                   for (const auto& m : (*it)->Mw) chain.push_back(&m);
                 OpContext oc(c, info->Op);
                 // Step i calls middleware i with a callback that starts step i + 1; past the last
                 // one the operation runs. The callback refers to run and chain on this stack
                 // frame, so middleware must call it before returning and must not keep it.
                 std::function<void(OpContext&, size_t)> run = [&](OpContext& ctx, size_t i) {
                   if (i == chain.size()) {
                     serve(ctx);
                     return;
                   }
                   (*chain[i])(ctx, [&run, i](OpContext& next) { run(next, i + 1); });
                 };
                 run(oc, 0);
                 // Catches an operation that wrote nothing, and middleware that stopped the chain
                 // without replying, so the client still gets a problem document.
                 if (!c.Committed())
                   WriteProblem(c, 500, "unexpected error occurred",
                                {{"the operation wrote no reply", {}, nullptr}});
                 return {};
               });
  return {};
}

namespace {

// The 3.0 form of a 3.1 schema tree: null as "nullable", base64 as
// "format: byte".
void To30(json::value& v) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) To30(e);
    return;
  }
  if (!v.is_object()) return;
  auto& o = v.as_object();
  // Children are converted first, so the changes below work on nested schemas that already have
  // their 3.0 form.
  for (auto& kv : o) To30(kv.value());
  // ["string", "null"] becomes type "string" with nullable true. The first entry other than "null"
  // is the one written.
  if (auto* t = o.if_contains("type"); t && t->is_array()) {
    json::value first = nullptr;
    bool null = false;
    for (auto& e : t->as_array()) {
      if (e.is_string() && e.as_string() == "null")
        null = true;
      else if (first.is_null())
        first = e;
    }
    if (!first.is_null()) o["type"] = first;
    if (null) o["nullable"] = true;
  }
  // Undoes the shape that Nullable gives to a reference. OpenAPI 3.0 ignores keys beside "$ref",
  // so the reference goes into a one-element allOf, where nullable can stand next to it.
  if (auto* any = o.if_contains("anyOf"); any && any->is_array() && any->as_array().size() == 2) {
    auto& a = any->as_array();
    auto isNull = [](const json::value& s) {
      return s.is_object() && s.as_object().size() == 1 && s.as_object().contains("type") &&
             s.as_object().at("type") == "null";
    };
    if (isNull(a[1])) {
      // Copied before the erase, which destroys the array that a refers to.
      json::value inner = a[0];
      o.erase("anyOf");
      o["allOf"] = json::array{inner};
      o["nullable"] = true;
    }
  }
  if (auto* enc = o.if_contains("contentEncoding"); enc && *enc == "base64") {
    o.erase("contentEncoding");
    o["format"] = "byte";
  }
}

void EmitYAML(YAML::Emitter& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object:
      out << YAML::BeginMap;
      for (const auto& kv : v.as_object()) {
        // Keys and string values are quoted so that a YAML reader keeps text such as "200", "true"
        // or "3.1.0" as strings instead of turning it into numbers or booleans.
        out << YAML::Key << YAML::DoubleQuoted << std::string(kv.key()) << YAML::Value;
        EmitYAML(out, kv.value());
      }
      out << YAML::EndMap;
      return;
    case json::kind::array:
      out << YAML::BeginSeq;
      for (const auto& e : v.as_array()) EmitYAML(out, e);
      out << YAML::EndSeq;
      return;
    case json::kind::string:
      out << YAML::DoubleQuoted << std::string(v.as_string());
      return;
    case json::kind::bool_:
      out << (v.as_bool() ? "true" : "false");
      return;
    case json::kind::null:
      out << YAML::Null;
      return;
    default:
      // What remains are numbers, written plain in their JSON form.
      out << json::serialize(v);
  }
}

std::string YAMLText(const json::value& v) {
  YAML::Emitter out;
  EmitYAML(out, v);
  return std::string(out.c_str()) + "\n";
}

// A schema served by itself has no components section for a local reference to point into. With
// base "/api/schemas", "#/components/schemas/User" becomes "/api/schemas/User.json". Other
// references are left as they are.
void RewriteRefs(json::value& v, const std::string& base) {
  if (v.is_array()) {
    for (auto& e : v.as_array()) RewriteRefs(e, base);
    return;
  }
  if (!v.is_object()) return;
  for (auto& kv : v.as_object()) {
    if (kv.key() == "$ref" && kv.value().is_string()) {
      std::string_view ref = kv.value().as_string();
      constexpr std::string_view local = "#/components/schemas/";
      if (ref.substr(0, local.size()) == local)
        kv.value() = base + "/" + std::string(ref.substr(local.size())) + ".json";
      continue;
    }
    RewriteRefs(kv.value(), base);
  }
}

std::string JSONText(const json::value& v) {
  auto text = jc::Serialize(v, "", "  ");
  // Text that cannot be serialized is replaced by an empty object, so the route still answers with
  // valid JSON.
  return text ? std::move(*text) + "\n" : std::string("{}");
}

}  // namespace

}  // namespace detail

API::API(router::Group base, Config cfg)
    : state_(std::make_shared<detail::ApiState>(std::move(base))) {
  state_->Cfg = std::move(cfg);
  const std::string& p = state_->Cfg.OpenAPIPath;
  struct Form {
    std::string ending;
    bool v30;
    bool yaml;
  };
  for (const Form& f : {Form{".json", false, false}, Form{".yaml", false, true},
                        Form{"-3.0.json", true, false}, Form{"-3.0.yaml", true, true}}) {
    // The routes hold the state: the document is built from it per request.
    std::weak_ptr<detail::ApiState> w = state_;
    // The state owns the router group these routes are added to, so the handler keeps a weak
    // pointer and does not extend the state's life. Once the state is gone the route answers 404.
    state_->Base.GET(p + f.ending, [w, f](Ctx& c) -> orvo::Error {
      auto s = w.lock();
      if (!s) return NewHTTPError(404);
      API a(s);
      json::value d = f.v30 ? a.OpenAPI30() : a.OpenAPI();
      if (f.yaml) return c.Blob(200, "application/yaml", detail::YAMLText(d));
      return c.Blob(200, "application/json", detail::JSONText(d));
    });
  }
  std::weak_ptr<detail::ApiState> w = state_;
  state_->Base.GET(state_->Cfg.SchemasPath + "/:name", [w](Ctx& c) -> orvo::Error {
    auto s = w.lock();
    if (!s) return NewHTTPError(404);
    std::string name = c.Param("name");
    // The name must end in ".json" with at least one character before it; the ending is then cut
    // off to get the component name.
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0)
      return NewHTTPError(404);
    name.resize(name.size() - 5);
    const auto* schema = s->Schema.Components().if_contains(name);
    if (!schema) return NewHTTPError(404);
    // The references are rewritten in a copy, since the stored schema also goes into the full
    // documents, where they must stay local.
    json::value out = *schema;
    detail::RewriteRefs(out, s->Base.Prefix() + s->Cfg.SchemasPath);
    return c.Blob(200, "application/json", detail::JSONText(out));
  });
}

// The root group has no parent and an empty prefix, which ends the walk up the groups in
// AddOperation.
Group API::Root() const {
  auto g = std::make_shared<detail::GroupState>();
  g->Api = state_;
  return Group(g);
}

Group Group::NewGroup(std::string_view prefix) const {
  auto g = std::make_shared<detail::GroupState>();
  g->Api = state_->Api;
  g->Parent = state_;
  // The prefix is stored in full: "/b" under "/a" gives "/a/b". Middleware is not copied; it is
  // reached through Parent.
  g->Prefix = state_->Prefix + std::string(prefix);
  return Group(g);
}

json::value API::OpenAPI() const {
  json::object paths;
  for (const auto& info : state_->Ops) {
    const Operation& op = info->Op;
    json::object o;
    o["operationId"] = op.OperationID;
    if (!op.Summary.empty()) o["summary"] = op.Summary;
    if (!op.Description.empty()) o["description"] = op.Description;
    if (!op.Tags.empty()) {
      json::array tags;
      for (const auto& t : op.Tags) tags.emplace_back(t);
      o["tags"] = std::move(tags);
    }
    // Entries prepared with the operation are laid over the object, so a key present in both takes
    // its value from Doc.
    for (const auto& kv : info->Doc) o[kv.key()] = kv.value();
    json::value& item = paths[op.FullPath];
    // The first operation on a path finds a null here and makes it an object; later ones with
    // other methods, such as get and post, join the same object.
    if (!item.is_object()) item.emplace_object();
    item.as_object()[detail::LowerMethod(op.Method)] = std::move(o);
  }
  json::object doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = json::object{{"title", state_->Cfg.Title}, {"version", state_->Cfg.Version}};
  doc["paths"] = std::move(paths);
  doc["components"] = json::object{{"schemas", state_->Schema.Components()}};
  return doc;
}

json::value API::OpenAPI30() const {
  // Starts from a freshly built 3.1 document, so the conversion in place does not touch the stored
  // schemas.
  json::value doc = OpenAPI();
  detail::To30(doc);
  doc.as_object()["openapi"] = "3.0.3";
  return doc;
}

}  // namespace orvo::engines::router::typed
