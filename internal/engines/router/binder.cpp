/*
 * Turns the raw parts of an HTTP request into typed values: media types and their parameters, the
 * parts of a multipart body, the child elements of an XML body, and texts converted to the type of
 * a field. A multipart body is cut at its boundary, and each header block goes through
 * ParsePartHeader, which reads names with MediaTypeParam. The SetText overloads are chosen by the
 * field's type and share ParseInteger for whole numbers. Failures come back as errors, and
 * BadRequest gives them status 400 unless they already carry an HTTP status.
 */
#include "internal/engines/router/binder.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "internal/common/trace/trace.h"

namespace orvo::engines::router {

namespace trace = orvo::common::trace;

namespace {

// Changes only A to Z, whatever the locale; bytes of UTF-8 letters stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Cuts spaces and tabs only, not line ends. The result points into the caller's text and must not
// outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The texts a Go program's number and boolean parsers give, which the web
// clients have always shown.
orvo::Error SyntaxError(std::string_view fn, std::string_view v) {
  return orvo::Wrapf("strconv.{}: parsing \"{}\": invalid syntax", fn, v);
}
orvo::Error RangeError(std::string_view fn, std::string_view v) {
  return orvo::Wrapf("strconv.{}: parsing \"{}\": value out of range", fn, v);
}

template <class I>
orvo::Error ParseInteger(std::string_view fn, const std::string& s, I& out) {
  std::string_view t = s;
  // std::from_chars accepts no leading plus, so "+5" is read as "5".
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return SyntaxError(fn, s);
  I v{};
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc::result_out_of_range) return RangeError(fn, s);
  // from_chars stops at the first foreign character and still reports success, so "12a" is caught
  // only by comparing the end position.
  if (ec != std::errc() || p != t.data() + t.size()) return SyntaxError(fn, s);
  out = v;
  return {};
}

}  // namespace

std::string MediaType(std::string_view contentType) {
  return Lower(Trim(contentType.substr(0, contentType.find(';'))));
}

// The first parameter of that name wins, whatever its case, and one pair of surrounding quotes is
// removed: boundary="abc" gives abc. A missing parameter and an empty one both give an empty text.
std::string MediaTypeParam(std::string_view contentType, std::string_view name) {
  size_t semi = contentType.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = contentType.substr(semi + 1);
    size_t next = rest.find(';');
    std::string_view part = Trim(rest.substr(0, next));
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && Lower(Trim(part.substr(0, eq))) == Lower(name)) {
      std::string_view v = Trim(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    // next counts from the start of rest, which is semi + 1. In "a; b=1; c=2" semi is 1 and next
    // is 4, so the next semicolon is at 6.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return {};
}

// Lines without a colon are passed over, and of a repeated header the last one sets the names or
// the type. ContentType keeps its case and parameters.
PartHeader ParsePartHeader(std::string_view headers) {
  PartHeader h;
  while (!headers.empty()) {
    size_t nl = headers.find("\r\n");
    std::string_view line = headers.substr(0, nl);
    headers = nl == std::string_view::npos ? std::string_view{} : headers.substr(nl + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = Lower(Trim(line.substr(0, colon)));
    std::string_view value = Trim(line.substr(colon + 1));
    if (key == "content-disposition") {
      h.Name = MediaTypeParam(value, "name");
      h.FileName = MediaTypeParam(value, "filename");
      // filename="" names a file too: browsers send it for an empty input.
      for (size_t semi = value.find(';'); semi != std::string_view::npos;) {
        std::string_view rest = value.substr(semi + 1);
        size_t next = rest.find(';');
        std::string_view part = Trim(rest.substr(0, next));
        size_t eq = part.find('=');
        if (eq != std::string_view::npos && Lower(Trim(part.substr(0, eq))) == "filename")
          h.HasFileName = true;
        semi = next == std::string_view::npos ? next : semi + 1 + next;
      }
    } else if (key == "content-type") {
      h.ContentType = std::string(value);
    }
  }
  return h;
}

// At the top of the loop pos stands just behind a delimiter: "--" there ends the body, a line end
// starts another part. Text before the first delimiter and after the last is ignored. A body that
// breaks off is an error, and the parts read so far are dropped.
orvo::Result<std::vector<FormPart>> ParseMultipart(std::string_view body,
                                                   std::string_view boundary) {
  if (boundary.empty()) return Fail(orvo::NewError("no multipart boundary"));
  std::string delim = "--" + std::string(boundary);
  std::vector<FormPart> out;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return Fail(orvo::NewError("multipart: NextPart: EOF"));
  pos += delim.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") return out;
    if (body.substr(pos, 2) != "\r\n")
      return Fail(orvo::NewError("multipart: boundary is not followed by a line end"));
    pos += 2;
    size_t hdrEnd = body.find("\r\n\r\n", pos);
    if (hdrEnd == std::string_view::npos) return Fail(orvo::NewError("multipart: NextPart: EOF"));
    FormPart part;
    PartHeader h = ParsePartHeader(body.substr(pos, hdrEnd - pos));
    part.Name = std::move(h.Name);
    part.FileName = std::move(h.FileName);
    part.ContentType = std::move(h.ContentType);
    size_t dataStart = hdrEnd + 4;
    // The line end before a delimiter belongs to the delimiter, not to the data. With boundary b,
    // "--b\r\nA: 1\r\n\r\nhi\r\n--b--" has its data at 13 and next at 15, so Data is "hi" and pos
    // becomes 20, at the closing "--".
    size_t next = body.find("\r\n" + delim, dataStart);
    if (next == std::string_view::npos) return Fail(orvo::NewError("multipart: NextPart: EOF"));
    part.Data = std::string(body.substr(dataStart, next - dataStart));
    out.push_back(std::move(part));
    pos = next + 2 + delim.size();
  }
}

namespace detail {

// Takes the first value and ignores the rest. Like the other single-value overloads it reads
// front() unchecked, so v must not be empty.
orvo::Error SetText(std::string& f, const std::vector<std::string>& v) {
  f = v.front();
  return {};
}

// Only these exact spellings count; "yes" or an empty text is an error and leaves f unchanged.
orvo::Error SetText(bool& f, const std::vector<std::string>& v) {
  const std::string& s = v.front();
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return f = true, orvo::Error();
  for (std::string_view t : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == t) return f = false, orvo::Error();
  return SyntaxError("ParseBool", s);
}

orvo::Error SetText(int64_t& f, const std::vector<std::string>& v) {
  return ParseInteger("ParseInt", v.front(), f);
}
orvo::Error SetText(int32_t& f, const std::vector<std::string>& v) {
  return ParseInteger("ParseInt", v.front(), f);
}
orvo::Error SetText(uint64_t& f, const std::vector<std::string>& v) {
  if (!v.front().empty() && v.front()[0] == '-') return SyntaxError("ParseUint", v.front());
  return ParseInteger("ParseUint", v.front(), f);
}

orvo::Error SetText(double& f, const std::vector<std::string>& v) {
  const std::string& s = v.front();
  // strtod reads nothing from an empty text and its end pointer would equal the text's end, so
  // without this check it would pass as 0.
  if (s.empty()) return SyntaxError("ParseFloat", s);
  // strtod sets errno on a range error but does not clear it, so an old ERANGE would otherwise be
  // taken for this number's.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return SyntaxError("ParseFloat", s);
  if (errno == ERANGE) return RangeError("ParseFloat", s);
  f = d;
  return {};
}

orvo::Error SetText(std::vector<std::string>& f, const std::vector<std::string>& v) {
  f = v;
  return {};
}

orvo::Error SetText(std::vector<int64_t>& f, const std::vector<std::string>& v) {
  // Collected apart so that a bad element leaves f as it was: "1" followed by "x" fails and does
  // not store the 1.
  std::vector<int64_t> out;
  for (const auto& s : v) {
    int64_t n = 0;
    if (auto err = ParseInteger("ParseInt", s, n)) return err;
    out.push_back(n);
  }
  f = std::move(out);
  return {};
}

// Maps each direct child of the root to its text, with repeated names kept in order:
// <r><a>1</a><a>2</a></r> gives a the values 1 and 2. Deeper elements get no key of their own;
// their text joins that of the child around them.
orvo::Result<std::map<std::string, std::vector<std::string>>> XMLFields(std::string_view body) {
  // No network, no entities from outside, no DTD loading: the body is data.
  xmlDocPtr doc = xmlReadMemory(body.data(), int(body.size()), "body.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    const xmlError* e = xmlGetLastError();
    std::string msg = e && e->message ? std::string(e->message) : std::string("XML syntax error");
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return Fail(orvo::NewError(msg));
  }
  std::map<std::string, std::vector<std::string>> out;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  for (xmlNodePtr n = root ? root->children : nullptr; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    xmlChar* text = xmlNodeGetContent(n);
    out[reinterpret_cast<const char*>(n->name)].push_back(text ? reinterpret_cast<const char*>(text)
                                                               : "");
    // xmlNodeGetContent returns a new copy that the caller has to free; the map already holds its
    // own.
    if (text) xmlFree(text);
  }
  xmlFreeDoc(doc);
  return out;
}

orvo::Error BadRequest(const orvo::Error& err) {
  // An error with its own HTTP status goes through unchanged, so only plain errors become a 400.
  if (AsHTTPError(err)) return err;
  return NewHTTPError(400, trace::UnTrace(err).Text(), err);
}

}  // namespace detail

}  // namespace orvo::engines::router
