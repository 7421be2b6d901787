/*
 * Turns the WebDAV value types into text and back, and builds and inspects the responses of a
 * multistatus. Status, Time and ETag each pair a MarshalText with an UnmarshalText that assigns
 * its fields only after the whole text has been accepted. Failures travel as error chains: an
 * HTTPError in the chain carries the status code, and NewErrorResponse turns such a chain into a
 * Response, while Response::Err turns a failed Response back into one. Property elements stay as
 * raw XML values and are looked up by name.
 */
#include "internal/engines/web/dav/webdav/internal/elements.h"

#include <array>

#include <fmt/format.h>

#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"

namespace orvo::engines::web::dav::webdav::internal {

namespace util = orvo::common::util;
namespace trace = orvo::common::trace;
using namespace std::chrono;

// The views returned point at string literals, so they stay valid for the life of the program. A
// code missing from the table, such as 299, gives an empty phrase; Status::MarshalText then writes
// "HTTP/1.1 299 " with a trailing space, which UnmarshalText accepts as an empty third field.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
  }
  return "";
}

// Status

std::string Status::MarshalText() const {
  return fmt::format("HTTP/1.1 {} {}", Code, Text.empty() ? StatusText(Code) : Text);
}

// Needs three fields split at the first two spaces, so the phrase may itself hold spaces:
// "HTTP/1.1 404 Not Found" gives "HTTP/1.1", "404" and "Not Found". "HTTP/1.1 200" has just two
// fields and fails. The first field is not compared with anything.
orvo::Error Status::UnmarshalText(std::string_view s) {
  if (s.empty()) return nullptr;
  std::vector<std::string_view> parts;
  std::string_view rest = s;
  // Stops after two fields so that the remainder, spaces included, becomes the third.
  while (parts.size() < 2) {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) break;
    parts.push_back(rest.substr(0, sp));
    rest = rest.substr(sp + 1);
  }
  parts.push_back(rest);
  if (parts.size() != 3)
    return Wrapf("webdav: invalid HTTP status {}: expected 3 fields", util::GoQuote(s));
  int code = 0;
  std::string_view c = parts[1];
  // One leading sign is set aside before the digits are checked, and is applied again once the
  // number has been built.
  std::string_view digits = !c.empty() && (c[0] == '+' || c[0] == '-') ? c.substr(1) : c;
  // Nine digits reach at most 999999999, which fits a 32-bit int, so the multiplication below
  // cannot overflow.
  bool ok = !digits.empty() && digits.size() <= 9;
  for (char ch : digits) ok = ok && ch >= '0' && ch <= '9';
  if (!ok)
    return Wrapf(
        "webdav: invalid HTTP status {}: failed to parse code: strconv.Atoi: parsing {}: "
        "invalid syntax",
        util::GoQuote(s), util::GoQuote(c));
  for (char ch : digits) code = code * 10 + (ch - '0');
  // Reading c[0] is valid here because the check above has already refused an empty code.
  if (c[0] == '-') code = -code;
  Code = code;
  // The phrase is kept as received. A status read from "HTTP/1.1 200 OK" therefore does not
  // compare equal to one built as {200, ""}, since the comparison covers Text too.
  Text = std::string(parts[2]);
  return nullptr;
}

orvo::Error Status::Err() const {
  // Narrower than Response::Err, which lets 200 to 299 pass: here a 204, or the default code 0,
  // becomes an error. Response::DecodeProp applies this test to the property group it reads from.
  if (Code == 200) return nullptr;
  return NewHTTPError(Code);
}

// Time

namespace {

// Starts at Sunday to match weekday::c_encoding, which is 0 for Sunday; Time::MarshalText indexes
// it directly.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::string_view kIMFFixdate = "Mon, 02 Jan 2006 15:04:05 GMT";
constexpr std::string_view kRFC850 = "Monday, 02-Jan-06 15:04:05 MST";
constexpr std::string_view kANSIC = "Mon Jan _2 15:04:05 2006";

// Folds ASCII letters only and ignores the locale; other bytes must be identical. ParseLayout uses
// it for day and month names, so "NOV" reads like "Nov".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads value by one of the three date layouts; the layout elements are the
// ones of Go's reference time.
orvo::Result<system_clock::time_point> ParseLayout(std::string_view layout,
                                                   std::string_view value) {
  // The first match wins, so "Monday" has to come before its own prefix "Mon"; otherwise the RFC
  // 850 layout would be read as "Mon" followed by the literal "day, ".
  static constexpr std::array<std::string_view, 11> kElems = {
      "Monday", "Mon", "Jan", "2006", "06", "02", "_2", "15", "04", "05", "MST"};
  // Keeps the full input for messages, because value shrinks as elements are consumed.
  const std::string_view whole = value;
  auto bad = [&](std::string_view elem, std::string_view rest) {
    return Fail(Wrapf("parsing time {} as {}: cannot parse {} as {}", util::GoQuote(whole),
                      util::GoQuote(layout), util::GoQuote(rest), util::GoQuote(elem)));
  };
  auto range = [&](std::string_view what) {
    return Fail(Wrapf("parsing time {}: {} out of range", util::GoQuote(whole), what));
  };
  auto digits = [](std::string_view s, size_t n) {
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; i++)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  // Expects the characters to have passed the digits check first; it tests neither length nor
  // content.
  auto num = [](std::string_view s, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; i++) v = v * 10 + (s[i] - '0');
    return v;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string_view l = layout;
  // Walks layout and value in step. Each pass takes one element or one literal run off the front
  // of both, so for "Sun, 06 Nov 1994 08:49:37 GMT" the passes consume "Sun", then ", ", then
  // "06", and so on.
  while (!l.empty()) {
    std::string_view elem;
    for (auto e : kElems)
      if (l.substr(0, e.size()) == e) {
        elem = e;
        break;
      }
    if (elem.empty()) {
      // A run of literal text up to the next element.
      size_t n = 1;
      // The run starts at length 1 because the first character is known not to begin an element,
      // which also guarantees progress.
      while (n < l.size()) {
        bool isElem = false;
        for (auto e : kElems) isElem = isElem || l.substr(n, e.size()) == e;
        if (isElem) break;
        n++;
      }
      std::string_view lit = l.substr(0, n);
      // Literal text must match exactly, case included. A value that is too short gives a shorter
      // substring and fails here, so removing the prefix afterwards stays within bounds.
      if (value.substr(0, n) != lit) return bad(lit, value);
      value.remove_prefix(n);
      l.remove_prefix(n);
      continue;
    }
    l.remove_prefix(elem.size());
    if (elem == "Mon" || elem == "Monday" || elem == "Jan") {
      bool found = false;
      // Matches one name from the table at the front of value and consumes it. Months pass an
      // output and get 1 to 12; weekdays pass null, so the day name is matched but not stored.
      auto look = [&](auto& names, int* out) {
        for (size_t i = 0; i < names.size() && !found; i++)
          if (value.size() >= names[i].size() &&
              EqualFold(value.substr(0, names[i].size()), names[i])) {
            found = true;
            if (out) *out = int(i) + 1;
            value.remove_prefix(names[i].size());
          }
      };
      if (elem == "Mon") look(kShortDays, nullptr);
      if (elem == "Monday") look(kLongDays, nullptr);
      if (elem == "Jan") look(kMonths, &month);
      if (!found) return bad(elem, value);
    } else if (elem == "2006") {
      if (!digits(value, 4)) return bad(elem, value);
      year = num(value, 4);
      value.remove_prefix(4);
    } else if (elem == "06") {
      if (!digits(value, 2)) return bad(elem, value);
      year = num(value, 2);
      // Two-digit years split at 69: "94" becomes 1994, "69" becomes 1969 and "68" becomes 2068.
      year += year >= 69 ? 1900 : 2000;
      value.remove_prefix(2);
    } else if (elem == "MST") {
      // A zone abbreviation; HTTP dates are in GMT whatever it says.
      size_t n = 0;
      while (n < value.size() && value[n] >= 'A' && value[n] <= 'Z') n++;
      if (n < 3) return bad(elem, value);
      value.remove_prefix(n);
    } else {
      // Day "_2" and hour "15" may have a single digit; the other elements handled here need two.
      bool fixed = elem != "_2" && elem != "15";
      // The asctime form pads a short day with a space. In "Nov  6" the literal takes the first
      // space, this line drops the second, and "6" is then read as one digit.
      if (elem == "_2" && !value.empty() && value[0] == ' ') value.remove_prefix(1);
      size_t n = digits(value, 2) ? 2 : (!fixed && digits(value, 1)) ? 1 : 0;
      if (n == 0) return bad(elem, value);
      int v = num(value, n);
      value.remove_prefix(n);
      if (elem == "02" || elem == "_2") {
        if (v > 31) return range("day");
        day = v;
      } else if (elem == "15") {
        if (v >= 24) return range("hour");
        hour = v;
      } else if (elem == "04") {
        if (v >= 60) return range("minute");
        minute = v;
      } else {
        // A leap second written as 60 is out of range.
        if (v >= 60) return range("second");
        second = v;
      }
    }
  }
  // The layout is used up at this point, so anything left in value is a failure.
  if (!value.empty())
    return Fail(
        Wrapf("parsing time {}: extra text: {}", util::GoQuote(whole), util::GoQuote(value)));
  year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                     std::chrono::day(unsigned(day))};
  // The earlier limit of 31 ignores the month; this check needs the complete date and refuses day
  // 0, 30 Feb, or 29 Feb outside a leap year.
  if (day < 1 || !ymd.ok()) return range("day");
  return time_point_cast<system_clock::duration>(sys_days(ymd) + hours(hour) + minutes(minute) +
                                                 seconds(second));
}

}  // namespace

// Rounds down to the day first, so the time of day stays non-negative even before 1970, and
// fractions of a second are dropped. For 784111777 seconds after the epoch, 9075 whole days leave
// 31777 seconds, giving "Sun, 06 Nov 1994 08:49:37 GMT".
std::string Time::MarshalText() const {
  auto dp = floor<days>(Value);
  year_month_day ymd{dp};
  hh_mm_ss hms{floor<seconds>(Value - dp)};
  weekday wd{dp};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kShortDays[wd.c_encoding()],
                     unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1], int(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

orvo::Error Time::UnmarshalText(std::string_view s) {
  orvo::Error last;
  // Tries the layouts in order and takes the first that fits. When none does, the error returned
  // is that of the asctime layout, whichever form the text resembled.
  for (auto layout : {kIMFFixdate, kRFC850, kANSIC}) {
    auto t = ParseLayout(layout, s);
    if (t) {
      Value = *t;
      return nullptr;
    }
    last = t.error();
  }
  return last;
}

// ETag

std::string ETag::MarshalText() const { return util::GoQuote(Value); }

orvo::Error ETag::UnmarshalText(std::string_view s) {
  auto v = util::GoUnquote(s);
  // Returns before the assignment, so a failed read keeps the previous tag.
  if (!v) return Wrapf("webdav: failed to unquote ETag: {}", W(v.error()));
  Value = *v;
  return nullptr;
}

// Depth and Overwrite

std::string_view String(Depth d) {
  switch (d) {
    case Depth::Zero:
      return "0";
    case Depth::One:
      return "1";
    case Depth::Infinity:
      return "infinity";
  }
  // Reached only for a value outside the three enumerators, for instance one made by a cast.
  return "";
}

orvo::Result<Depth> ParseDepth(std::string_view s) {
  if (s == "0") return Depth::Zero;
  if (s == "1") return Depth::One;
  if (s == "infinity") return Depth::Infinity;
  return Fail(NewError("webdav: invalid Depth value"));
}

orvo::Result<bool> ParseOverwrite(std::string_view s) {
  if (s == "T") return true;
  if (s == "F") return false;
  return Fail(NewError("webdav: invalid Overwrite value"));
}

// Errors

std::string HTTPError::Text() const {
  std::string s = fmt::format("{} {}", Code, StatusText(Code));
  if (Err) s += ": " + Err.Text();
  return s;
}

std::vector<orvo::Error> HTTPError::Unwrap() const {
  // Gives an empty list rather than a list with an empty error when there is no cause.
  if (!Err) return {};
  return {Err};
}

orvo::Error NewHTTPError(int code, orvo::Error err) {
  return orvo::Error(std::make_shared<HTTPError>(code, std::move(err)));
}

orvo::Error HTTPErrorFromError(const orvo::Error& err) {
  if (!err) return nullptr;
  // Looks at the outermost error alone, unlike FindHTTPError. A 404 HTTPError wrapped in another
  // error becomes a 500 here, while NewErrorResponse still answers it with 404.
  if (err.Kind<HTTPError>()) return err;
  return NewHTTPError(500, err);
}

const HTTPError* FindHTTPError(const orvo::Error& err) { return trace::As<HTTPError>(err); }

bool IsNotFound(const orvo::Error& err) {
  const HTTPError* h = FindHTTPError(err);
  // Judges by the first HTTPError in the chain, so a 500 around a 404 does not count as not found.
  return h && h->Code == 404;
}

std::string Error::Text() const {
  std::string out;
  Encoder enc(out);
  // Text cannot report a failure, so an encoding error's own text stands in for the XML.
  if (auto err = EncodeElement(enc, *this)) return err.Text();
  return out;
}

orvo::Error NewPropError(const Name& name, orvo::Error err) {
  return Wrapf("property <{} {}>: {}", name.Space, name.Local, W(std::move(err)));
}

std::string NameText(const Name& n) { return "{" + n.Space + " " + n.Local + "}"; }

// Records

const RawXMLValue* Prop::Get(const Name& name) const {
  // Entries without an element name are skipped. The pointer returned refers into Raw and becomes
  // invalid once that vector is changed or destroyed.
  for (const auto& r : Raw)
    if (auto n = r.XMLName(); n && *n == name) return &r;
  return nullptr;
}

bool ResourceType::Is(const Name& name) const {
  for (const auto& r : Raw)
    if (auto n = r.XMLName(); n && *n == name) return true;
  return false;
}

void Response::EncodeProp(int code, RawXMLValue v) {
  // Grouping by code keeps one propstat per status: adding properties with 200, 404 and 200 yields
  // two groups, the first holding two properties. Groups stay in order of first use.
  for (auto& ps : PropStats)
    if (ps.Status.Code == code) {
      ps.Prop.Raw.push_back(std::move(v));
      return;
    }
  PropStat ps;
  ps.Status.Code = code;
  ps.Prop.Raw.push_back(std::move(v));
  PropStats.push_back(std::move(ps));
}

orvo::Error Response::Err() const {
  // A missing status counts as success, since a response may carry its codes in the property
  // groups instead.
  if (!Status || (Status->Code >= 200 && Status->Code < 300)) return nullptr;
  orvo::Error inner;
  // Within Response the name Error means the optional member, hence the qualified type. The
  // element is copied to shared storage so that the returned error can outlive the response.
  if (Error) inner = orvo::Error(std::make_shared<internal::Error>(*Error));
  if (!ResponseDescription.empty())
    inner = inner ? Wrapf("{} ({})", ResponseDescription, W(inner)) : NewError(ResponseDescription);
  return NewHTTPError(Status->Code, inner);
}

orvo::Result<std::string> Response::Path() const {
  if (auto err = Err()) return Fail(err);
  // Runs after the status check, so a failed response reports its own error rather than its href
  // count.
  if (Hrefs.size() != 1)
    return Fail(Wrapf("webdav: malformed response: expected exactly one href element, got {}",
                      Hrefs.size()));
  return Hrefs[0].Path;
}

Response NewOKResponse(std::string path) {
  Response r;
  r.Hrefs.push_back(Href::FromPath(std::move(path)));
  r.Status = internal::Status{200, ""};
  return r;
}

Response NewErrorResponse(std::string path, const orvo::Error& err) {
  Response r;
  r.Hrefs.push_back(Href::FromPath(std::move(path)));
  const HTTPError* h = FindHTTPError(err);
  // The phrase is left empty for Status::MarshalText to fill in from the code.
  r.Status = internal::Status{h ? h->Code : 500, ""};
  r.ResponseDescription = err.Text();
  // Copies the DAV error element, if the chain holds one, so a client gets it as XML besides the
  // description text.
  if (const auto* e = trace::As<internal::Error>(err)) r.Error = *e;
  return r;
}

MultiStatus NewMultiStatus(std::vector<Response> responses) {
  MultiStatus ms;
  ms.Responses = std::move(responses);
  return ms;
}

ResourceType NewResourceType(const std::vector<Name>& names) {
  ResourceType t;
  for (const auto& n : names) t.Raw.push_back(NewRawXMLElement(n, {}, {}));
  return t;
}

std::vector<Privilege> NewPrivilegeType(const std::vector<Name>& names) {
  std::vector<Privilege> out;
  for (const auto& n : names) out.push_back(Privilege{NewRawXMLElement(n, {}, {})});
  return out;
}

PropFind NewPropNamePropFind(const std::vector<Name>& names) {
  PropFind pf;
  // The names go into the prop element, and PropName stays unset. Creating Prop before the loop
  // means an empty list still yields a request with an empty prop element.
  pf.Prop.emplace();
  for (const auto& n : names) pf.Prop->Raw.push_back(NewRawXMLElement(n, {}, {}));
  return pf;
}

}  // namespace orvo::engines::web::dav::webdav::internal
