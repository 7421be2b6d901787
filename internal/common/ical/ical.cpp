/*
 * Turns iCalendar text into a tree of components and back. Reading takes three steps: Unfold joins
 * the folded physical lines, ParseLine splits each joined line into name, parameters and value,
 * and Read builds the tree with a stack of open components, attaching each to its parent at its
 * END. Writing walks the tree recursively: WriteProp checks and joins one property, and Fold cuts
 * the finished line into physical ones. Both directions share the name and control character
 * checks and the nesting limit. The first error ends either direction, and no partial tree or text
 * is returned.
 */
#include "internal/common/ical/ical.h"

#include <optional>

#include <fmt/format.h>

#include "internal/common/util/text.h"

namespace orvo::common::ical {

namespace {

// Components nest a few levels in practice (VCALENDAR, VEVENT, VALARM); the
// bound keeps a hostile object from nesting without end.
constexpr size_t kMaxDepth = 16;
constexpr size_t kFoldOctets = 75;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Reading and writing both go through this check, so a name that gets written cannot contain a
// separator such as ":" or ";" that would change how the line parses.
bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!NameChar(c)) return false;
  return true;
}

// Control characters other than the tab cannot stand in a content line.
bool Control(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed, pass the u < 0x20
  // test and have all non-ASCII text refused.
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\t') || u == 0x7f;
}

struct Line {
  size_t number;  // of its first physical line
  std::string text;
};

orvo::Error LineError(size_t n, std::string_view what) {
  return Wrapf("ical: line {}: {}", n, what);
}

// The content lines of the text with their folds undone. Blank lines are
// passed over; a line that continues nothing (the first one, or one after a
// blank line) is a broken fold.
orvo::Result<std::vector<Line>> Unfold(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<Line> out;
  bool open = false;  // whether the last content line may be continued
  size_t number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    number++;
    if (l.empty()) {
      open = false;
      continue;
    }
    if (l[0] == ' ' || l[0] == '\t') {
      if (!open) return Fail(LineError(number, "a folded line continues no content line"));
      // Only the first blank belongs to the fold. "SUMMARY:a" followed by a line of two blanks and
      // "b" gives "SUMMARY:a b".
      out.back().text.append(l.substr(1));
      continue;
    }
    out.push_back({number, std::string(l)});
    open = true;
  }
  return out;
}

// One parameter value, quoted or not, from s at i; i ends on the character
// after it.
orvo::Result<std::string> ParamValue(const Line& l, std::string_view s, size_t& i) {
  // Between quotes the separators are plain text, and there is no escape for a quote, so the next
  // one ends the value.
  if (i < s.size() && s[i] == '"') {
    size_t end = s.find('"', i + 1);
    if (end == std::string_view::npos)
      return Fail(LineError(l.number, "unterminated quoted parameter value"));
    std::string v(s.substr(i + 1, end - i - 1));
    i = end + 1;
    if (i < s.size() && s[i] != ',' && s[i] != ';' && s[i] != ':')
      return Fail(LineError(l.number, "text after a quoted parameter value"));
    return v;
  }
  size_t start = i;
  while (i < s.size() && s[i] != ',' && s[i] != ';' && s[i] != ':') {
    if (s[i] == '"')
      return Fail(LineError(l.number, "a double quote inside an unquoted parameter value"));
    i++;
  }
  return std::string(s.substr(start, i - start));
}

// One index i moves left to right: past the name to the first ";" or ":", through the parameters,
// and ends on the ":" before the value. Later colons and semicolons therefore stay in the value.
orvo::Result<Prop> ParseLine(const Line& l) {
  std::string_view s = l.text;
  for (char c : s)
    if (Control(c)) return Fail(LineError(l.number, "control character in the content line"));
  size_t i = 0;
  while (i < s.size() && s[i] != ';' && s[i] != ':') i++;
  if (i == s.size()) return Fail(LineError(l.number, "no \":\" in the content line"));
  std::string_view name = s.substr(0, i);
  if (name.empty()) return Fail(LineError(l.number, "empty property name"));
  if (!ValidName(name))
    return Fail(LineError(l.number, fmt::format("invalid property name {}", util::GoQuote(name))));
  Prop p;
  p.Name = Upper(name);
  // s[i] stays in range: the check above covers the first pass, and the one after the value loop
  // covers each later pass.
  while (s[i] == ';') {
    i++;
    size_t start = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';' && s[i] != ':') i++;
    std::string_view pname = s.substr(start, i - start);
    if (i == s.size() || s[i] != '=')
      return Fail(
          LineError(l.number, fmt::format("parameter {} without \"=\"", util::GoQuote(pname))));
    if (!ValidName(pname))
      return Fail(
          LineError(l.number, fmt::format("invalid parameter name {}", util::GoQuote(pname))));
    i++;
    std::vector<std::string> values;
    for (;;) {
      auto v = ParamValue(l, s, i);
      if (!v) return Fail(v.error());
      values.push_back(std::move(*v));
      if (i < s.size() && s[i] == ',') {
        i++;
        continue;
      }
      break;
    }
    if (i == s.size()) return Fail(LineError(l.number, "no \":\" in the content line"));
    std::string up = Upper(pname);
    bool merged = false;
    // A repeated parameter adds to the one already there: "MEMBER=a;member=b" becomes one MEMBER
    // with a and b. ParamValues stops at the first match and relies on names being unique.
    for (auto& existing : p.Params)
      if (existing.Name == up) {
        existing.Values.insert(existing.Values.end(), values.begin(), values.end());
        merged = true;
      }
    if (!merged) p.Params.push_back({std::move(up), std::move(values)});
  }
  // s[i] is ':'
  p.Value = std::string(s.substr(i + 1));
  return p;
}

}  // namespace

const std::vector<std::string>* Prop::ParamValues(std::string_view name) const {
  for (const auto& p : Params)
    if (EqualFold(p.Name, name)) return &p.Values;
  return nullptr;
}

std::string Prop::ParamValue(std::string_view name) const {
  const auto* v = ParamValues(name);
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<Prop>* Component::Get(std::string_view name) const {
  for (const auto& l : Props)
    if (EqualFold(l.Name, name)) return &l.Props;
  return nullptr;
}

std::vector<Prop>* Component::Get(std::string_view name) {
  for (auto& l : Props)
    if (EqualFold(l.Name, name)) return &l.Props;
  return nullptr;
}

const Prop* Component::First(std::string_view name) const {
  const auto* l = Get(name);
  return l && !l->empty() ? &l->front() : nullptr;
}

// Names are matched without regard to case, but a new group takes the name as given, and nothing
// is validated here; the writer does that.
void Component::Add(Prop p) {
  if (auto* l = Get(p.Name)) {
    l->push_back(std::move(p));
    return;
  }
  std::string name = p.Name;
  Props.push_back({std::move(name), {std::move(p)}});
}

orvo::Result<Component> Read(std::string_view text) {
  auto lines = Unfold(text);
  if (!lines) return Fail(lines.error());
  std::vector<Component> open;
  std::optional<Component> done;
  for (const Line& l : *lines) {
    auto p = ParseLine(l);
    if (!p) return Fail(p.error());
    // Runs after ParseLine, so a malformed line after the calendar is reported for its syntax and
    // a well-formed one for its position.
    if (done) return Fail(LineError(l.number, "text after the end of the calendar"));
    if (p->Name == "BEGIN") {
      if (!ValidName(p->Value))
        return Fail(
            LineError(l.number, fmt::format("invalid component name {}", util::GoQuote(p->Value))));
      if (open.size() >= kMaxDepth) return Fail(LineError(l.number, "components nested too deep"));
      std::string name = Upper(p->Value);
      if (open.empty() && name != CompCalendar)
        return Fail(
            LineError(l.number, fmt::format("the object is a {}, not a {}", name, CompCalendar)));
      open.push_back(Component{std::move(name), {}, {}});
      continue;
    }
    if (p->Name == "END") {
      if (open.empty()) return Fail(LineError(l.number, "END outside a component"));
      if (!EqualFold(p->Value, open.back().Name))
        return Fail(
            LineError(l.number, fmt::format("END:{} closes BEGIN:{}", p->Value, open.back().Name)));
      // The component leaves the stack first, so back() is then its parent. An empty stack means
      // the calendar itself has closed.
      Component c = std::move(open.back());
      open.pop_back();
      if (open.empty())
        done = std::move(c);
      else
        open.back().Children.push_back(std::move(c));
      continue;
    }
    if (open.empty())
      return Fail(LineError(l.number, fmt::format("property {} outside a component", p->Name)));
    open.back().Add(std::move(*p));
  }
  if (!open.empty()) return Fail(Wrapf("ical: missing END:{}", open.back().Name));
  // Reached only when the text holds no content line at all, since the first one either fails or
  // opens the calendar.
  if (!done) return Fail(NewError("ical: no calendar in the text"));
  return std::move(*done);
}

namespace {

// A line break in a value would end the content line, and the rest would read back as another
// property.
orvo::Error CheckValue(std::string_view what, std::string_view v) {
  for (char c : v)
    if (Control(c)) return Wrapf("ical: control character in {}", what);
  return nullptr;
}

// An ASCII line of 200 octets leaves as 75, a blank and 74, then a blank and 51. cut stops at 1 at
// the latest, so each pass removes something even from a run of continuation bytes.
void Fold(std::string& out, std::string_view line) {
  size_t limit = kFoldOctets;
  while (line.size() > limit) {
    size_t cut = limit;
    // Back off to the start of a UTF-8 character.
    while (cut > 1 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) cut--;
    out.append(line.substr(0, cut));
    out.append("\r\n ");
    line.remove_prefix(cut);
    limit = kFoldOctets - 1;
  }
  out.append(line);
  out.append("\r\n");
}

// Joins the whole line before folding, so that Fold counts the name, parameters and value
// together, and a refused property adds nothing to out.
orvo::Error WriteProp(std::string& out, const Prop& p) {
  if (!ValidName(p.Name)) return Wrapf("ical: invalid property name {}", util::GoQuote(p.Name));
  std::string line = p.Name;
  for (const auto& param : p.Params) {
    if (!ValidName(param.Name))
      return Wrapf("ical: invalid parameter name {} in {}", util::GoQuote(param.Name), p.Name);
    line += ';';
    line += param.Name;
    line += '=';
    bool first = true;
    for (const auto& v : param.Values) {
      if (auto err = CheckValue(fmt::format("parameter {} of {}", param.Name, p.Name), v))
        return err;
      if (v.find('"') != std::string::npos)
        return Wrapf("ical: double quote in parameter {} of {}", param.Name, p.Name);
      if (!first) line += ',';
      first = false;
      if (v.find_first_of(":;,") != std::string::npos) {
        line += '"';
        line += v;
        line += '"';
      } else {
        line += v;
      }
    }
  }
  if (auto err = CheckValue(fmt::format("the value of {}", p.Name), p.Value)) return err;
  line += ':';
  line += p.Value;
  Fold(out, line);
  return nullptr;
}

// depth starts at 0 for the root, so the limit equals the one in Read. Properties come out by
// group: names read in the order A, B, A are written A, A, B.
orvo::Error WriteComp(std::string& out, const Component& c, size_t depth) {
  if (depth >= kMaxDepth) return NewError("ical: components nested too deep");
  if (!ValidName(c.Name)) return Wrapf("ical: invalid component name {}", util::GoQuote(c.Name));
  Fold(out, "BEGIN:" + c.Name);
  for (const auto& l : c.Props)
    for (const auto& p : l.Props)
      if (auto err = WriteProp(out, p)) return err;
  for (const auto& child : c.Children)
    if (auto err = WriteComp(out, child, depth + 1)) return err;
  Fold(out, "END:" + c.Name);
  return nullptr;
}

}  // namespace

// Builds in a separate string because WriteComp may fail after it has appended BEGIN and some
// properties.
orvo::Error WriteTo(std::string& out, const Component& c) {
  std::string text;
  if (auto err = WriteComp(text, c, 0)) return err;
  out.append(text);
  return nullptr;
}

orvo::Result<std::string> Write(const Component& c) {
  std::string text;
  if (auto err = WriteComp(text, c, 0)) return Fail(err);
  return text;
}

}  // namespace orvo::common::ical
