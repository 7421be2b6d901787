/*
 * Turns the text of one vCard into a Card and converts a Card to and from its stored JSON. Read
 * checks the encoding, lets Unfold join physical lines into logical ones, and passes each that is
 * not blank to ParseLine, while a small state machine enforces the BEGIN and END frame. ParseLine
 * splits a line into group, name, parameters and value and unescapes the value. The first error
 * ends the reading, so a caller gets a whole card or none. EncodeStored and DecodeStored work on
 * the finished Card and do not go through the text parser.
 */
#include "internal/common/vcard/vcard.h"

#include <boost/json.hpp>

#include "internal/common/util/text.h"

namespace orvo::common::vcard {

namespace json = boost::json;

namespace {

struct Line {
  // Kept because folding makes the index in the list differ from the line a user sees in the card.
  size_t number;  // of its first physical line
  std::string text;
};

orvo::Error LineError(size_t n, std::string_view what) {
  return Wrapf("vcard: line {}: {}", n, what);
}

// ASCII only and independent of the locale. A blank is no name character, so "F N:x" stops after
// "F" and fails in ParseLine at the check for ":".
bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Control characters other than the tab cannot stand in a stored value.
bool Control(char c) {
  // Where char is signed, the bytes of non-ASCII UTF-8 characters are negative and would pass for
  // control characters without the cast.
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\t') || u == 0x7f;
}

// Physical lines end in CRLF, LF or a lone CR; a line that begins with a
// blank or a tab continues the logical line before it.
orvo::Result<std::vector<Line>> Unfold(std::string_view text) {
  std::vector<Line> out;
  size_t number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    std::string_view phys = text.substr(at, end == std::string_view::npos ? end : end - at);
    number++;
    if (end == std::string_view::npos)
      at = text.size();
    else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
      at = end + 2;
    else
      at = end + 1;
    // Exactly one blank is dropped and nothing put in its place: "was" followed by a tab and
    // "folded" gives "wasfolded". An empty line cannot be continued, just like a missing one.
    if (!phys.empty() && (phys[0] == ' ' || phys[0] == '\t')) {
      if (out.empty() || out.back().text.empty())
        return Fail(LineError(number, "a continuation with no line to continue"));
      out.back().text.append(phys.substr(1));
      continue;
    }
    out.push_back({number, std::string(phys)});
  }
  return out;
}

// Backslash escapes of a value: \\, \n (or \N), \, and \;, but \, stays
// in a list. Any other backslash stays as written.
std::string Unescape(std::string_view v, bool list) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char n = v[i + 1];
    // The escape is copied whole: "friends\, old,x\;y" becomes "friends\, old,x;y", still two
    // texts when split at bare commas.
    if (n == ',' && list) {
      out += "\\,";
      i++;
    } else if (n == '\\' || n == ',' || n == ';') {
      out += n;
      i++;
    } else if (n == 'n' || n == 'N') {
      out += '\n';
      i++;
    } else {
      out += '\\';
    }
  }
  return out;
}

struct Parsed {
  std::string group, name;
  vcard::Params params;
  std::string value;
};

orvo::Result<Parsed> ParseLine(const Line& l) {
  const std::string& s = l.text;
  Parsed p;
  size_t i = 0;
  // Takes the run of name characters at i and moves i past it; the result is empty when there is
  // none, which the callers turn into their own errors.
  auto word = [&] {
    size_t from = i;
    while (i < s.size() && NameChar(s[i])) i++;
    return s.substr(from, i - from);
  };
  // Whether this word is a group or the name is known only from the character after it: in
  // "item1.EMAIL" the dot makes it the group.
  std::string first = word();
  if (i < s.size() && s[i] == '.') {
    i++;
    p.group = first;
    first = word();
    if (p.group.empty()) return Fail(LineError(l.number, "an empty group"));
  }
  if (first.empty()) return Fail(LineError(l.number, "a property without a name"));
  p.name = util::ToUpper(first);
  while (i < s.size() && s[i] == ';') {
    i++;
    std::string pname = word();
    if (pname.empty()) return Fail(LineError(l.number, "a parameter without a name"));
    if (i >= s.size() || s[i] != '=') {
      // TEL;HOME: and the like, as older cards write a type.
      p.params["TYPE"].push_back(pname);
      continue;
    }
    i++;
    // A repeated parameter finds its earlier list and adds to it, so "x-param=a,b;x-param=c" gives
    // a, b and c.
    auto& values = p.params[util::ToUpper(pname)];
    for (;;) {
      std::string v;
      // Inside quotes ",", ";" and ":" are plain text, so "work,voice" in quotes is one value.
      // Unquoted, the comma ends the value and the loop reads the next.
      if (i < s.size() && s[i] == '"') {
        size_t close = s.find('"', i + 1);
        if (close == std::string::npos) return Fail(LineError(l.number, "an unclosed quote"));
        v = s.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        size_t from = i;
        while (i < s.size() && s[i] != ',' && s[i] != ';' && s[i] != ':' && s[i] != '"') i++;
        v = s.substr(from, i - from);
      }
      values.push_back(std::move(v));
      if (i < s.size() && s[i] == ',') {
        i++;
        continue;
      }
      break;
    }
  }
  // The first ":" outside quotes ends the parameters; later ones belong to the value, as in
  // "value=uri:tel:+1", whose value is "tel:+1".
  if (i >= s.size() || s[i] != ':')
    return Fail(LineError(l.number, i >= s.size() ? "no \":\" in the line"
                                                  : "unexpected character in the property name"));
  p.value = Unescape(std::string_view(s).substr(i + 1), IsListValued(p.name));
  // Checked after unescaping. Unfold has already split at raw line breaks, so a newline found here
  // can only come from an escape and is allowed.
  for (char c : p.value)
    if (Control(c) && c != '\n') return Fail(LineError(l.number, "a control character"));
  for (const auto& [k, vs] : p.params)
    for (const auto& v : vs)
      for (char c : v)
        if (Control(c)) return Fail(LineError(l.number, "a control character"));
  return p;
}

bool IsVcard(std::string_view value) { return util::ToUpper(util::TrimSpace(value)) == "VCARD"; }

}  // namespace

bool IsListValued(std::string_view name) { return name == "CATEGORIES" || name == "NICKNAME"; }

orvo::Result<Card> Read(std::string_view text) {
  if (!util::IsValidUTF8(text)) return Fail(NewError("vcard: the text is not UTF-8"));
  auto lines = Unfold(text);
  if (!lines) return Fail(lines.error());
  Card card;
  enum { Before, Inside, After } state = Before;
  for (const auto& l : *lines) {
    if (util::TrimSpace(l.text).empty()) continue;
    // Tested before ParseLine, so that text after END gets this error even when it is no valid
    // property line.
    if (state == After) return Fail(LineError(l.number, "text after the end of the card"));
    auto p = ParseLine(l);
    if (!p) return Fail(p.error());
    if (p->name == "BEGIN") {
      if (!IsVcard(p->value)) return Fail(LineError(l.number, "BEGIN of something not a VCARD"));
      if (state == Inside) return Fail(LineError(l.number, "a card inside a card"));
      state = Inside;
      continue;
    }
    if (state == Before)
      return Fail(LineError(l.number, "the card does not begin with BEGIN:VCARD"));
    if (p->name == "END") {
      if (!IsVcard(p->value)) return Fail(LineError(l.number, "END of something not a VCARD"));
      state = After;
      continue;
    }
    // The name is already upper-cased, so "tel" and "TEL" collect in one list, in card order.
    card[p->name].push_back(Field{std::move(p->value), std::move(p->params), std::move(p->group)});
  }
  // Text with no lines but blank ones never leaves Before, and a card cut short stays Inside.
  // VERSION is checked for presence only; its value is not looked at.
  if (state == Before) return Fail(NewError("vcard: no BEGIN:VCARD"));
  if (state == Inside) return Fail(NewError("vcard: no END:VCARD"));
  if (!card.contains("VERSION")) return Fail(NewError("vcard: VERSION field missing"));
  return card;
}

// Properties and parameters are written in the sorted order of their maps, so the order of
// different properties in the card text is not kept; the order of occurrences and of parameter
// values is.
std::string EncodeStored(const Card& card) {
  json::object out;
  for (const auto& [name, fields] : card) {
    json::array arr;
    for (const auto& f : fields) {
      json::object o;
      o["Value"] = f.Value;
      if (f.Params.empty()) {
        o["Params"] = nullptr;
      } else {
        json::object ps;
        for (const auto& [k, vs] : f.Params) {
          json::array a;
          for (const auto& v : vs) a.emplace_back(v);
          ps[k] = std::move(a);
        }
        o["Params"] = std::move(ps);
      }
      o["Group"] = f.Group;
      arr.emplace_back(std::move(o));
    }
    out[name] = std::move(arr);
  }
  return json::serialize(out);
}

// Checks the JSON shape but not the rules of Read: names are taken as they stand, VERSION may be
// missing, and an occurrence without "Value" gets an empty one.
orvo::Result<Card> DecodeStored(std::string_view text) {
  auto bad = [](std::string_view what) { return Fail(Wrapf("vcard: stored card: {}", what)); };
  boost::system::error_code ec;
  // With an error code, malformed JSON is reported in ec instead of being thrown.
  json::value v = json::parse(text, ec);
  if (ec) return bad(ec.message());
  if (!v.is_object()) return bad("not an object");
  Card card;
  for (const auto& [name, occ] : v.as_object()) {
    if (!occ.is_array()) return bad("occurrences are no array");
    // The entry is made before its occurrences are read, so an empty array leaves the name in the
    // card with an empty list.
    auto& fields = card[std::string(name)];
    for (const auto& e : occ.as_array()) {
      if (!e.is_object()) return bad("an occurrence is no object");
      const auto& o = e.as_object();
      Field f;
      if (const auto* val = o.if_contains("Value")) {
        if (!val->is_string()) return bad("a value is no text");
        f.Value = std::string(val->as_string());
      }
      if (const auto* g = o.if_contains("Group"); g && !g->is_null()) {
        if (!g->is_string()) return bad("a group is no text");
        f.Group = std::string(g->as_string());
      }
      if (const auto* ps = o.if_contains("Params"); ps && !ps->is_null()) {
        if (!ps->is_object()) return bad("parameters are no object");
        for (const auto& [k, vs] : ps->as_object()) {
          if (!vs.is_array()) return bad("parameter values are no array");
          auto& list = f.Params[std::string(k)];
          for (const auto& pv : vs.as_array()) {
            if (!pv.is_string()) return bad("a parameter value is no text");
            list.emplace_back(pv.as_string());
          }
        }
      }
      fields.push_back(std::move(f));
    }
  }
  return card;
}

}  // namespace orvo::common::vcard
