/*
 * Reads, stores, edits and writes message header blocks. ReadHeader cuts the input into fields,
 * keeping both their lines and an unfolded value, and hands them to the Header; FormatField later
 * returns those lines as they are, or folds the value of a field made in memory. fields_ is
 * ordered from the bottom of the header to the top, so lookups walk it backwards and adding on top
 * is a push at the end. Names go through CanonicalKey on storing and on lookup, so they can be
 * compared as plain strings.
 */
#include "internal/common/rawmessage/header.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/common/rawmessage/words.h"
#include "internal/common/util/text.h"

namespace orvo::common::rawmessage {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads one physical line into line, without its LF and the CR before it.
// False at the end of the input when nothing was left.
orvo::Result<bool> readLine(BufReader& r, std::string& line, size_t& budget) {
  line.clear();
  bool any = false;
  for (;;) {
    std::string_view b = r.Buffered();
    const char* nl = static_cast<const char*>(std::memchr(b.data(), '\n', b.size()));
    // A line may be longer than the buffer: each round takes what is buffered, up to and including
    // an LF. The budget is shared by the whole header block and also pays for CR and LF.
    size_t take = nl ? nl - b.data() + 1 : b.size();
    if (take > budget)
      return orvo::Fail(orvo::NewError(
          fmt::format("message: header block longer than {} bytes", kMaxHeaderBytes)));
    budget -= take;
    line.append(b.data(), nl ? take - 1 : take);
    r.Discard(take);
    any = any || take > 0;
    if (nl) break;
    // An error counts when nothing is buffered; bytes that came with it are used first. At the end
    // of the input a last line without LF is still returned as a line.
    if (orvo::Error err = r.Fill(); err && r.Buffered().empty()) {
      if (err != ErrEOF) return orvo::Fail(err);
      if (!any) return false;
      break;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

int peekByte(BufReader& r) {
  // A failed fill leaves nothing buffered: the end of the header for the caller.
  if (r.Buffered().empty()) std::ignore = r.Fill();
  std::string_view b = r.Buffered();
  return b.empty() ? -1 : static_cast<unsigned char>(b[0]);
}

orvo::Error malformed(const char* what, std::string_view text) {
  return orvo::NewError(fmt::format("message: malformed MIME header {}: {}", what, text));
}

// Breaks a formatted value into lines of at most 76 characters where blanks
// allow, and never more than 998.
std::string fold(std::string_view prefix, std::string_view value) {
  constexpr size_t kSoft = 76, kHard = 998;
  std::string out(prefix);
  if (value.empty()) return out + "\r\n";
  std::string tail;  // holds the rest after an inserted blank
  std::string_view rest = value;
  size_t used = prefix.size();
  for (;;) {
    size_t soft = kSoft > used ? kSoft - used : 0;
    size_t hard = kHard > used ? kHard - used : 0;
    if (rest.size() <= soft) break;
    auto lastBlank = [&](size_t limit) -> size_t {
      // Index 0 is left out: after a break rest begins with the blank it was broken at, and
      // breaking there again would make no progress.
      for (size_t p = std::min(limit, rest.size() - 1); p >= 1; p--)
        if (isBlank(rest[p])) return p;
      return 0;
    };
    size_t p = lastBlank(soft);
    if (p == 0) p = lastBlank(hard);
    // A stretch without blanks may run past 76 as long as the line stays within 998.
    if (p == 0 && rest.size() <= hard) break;
    if (p > 0) {
      out.append(rest.substr(0, p));
      out += "\r\n";
      rest = rest.substr(p);
    } else {
      // A cut inside a word takes one character less than the room left, but at least one, so the
      // loop moves on even when a long key fills the line. On later lines that is 997 characters,
      // including the blank put in front.
      size_t cut = std::max<size_t>(hard, 2) - 1;
      out.append(rest.substr(0, cut));
      out += "\r\n";
      // The new string is built before the old tail is replaced, which matters because rest may
      // point into tail.
      tail = " " + std::string(rest.substr(cut));
      rest = tail;
    }
    used = 0;
  }
  out.append(rest);
  out += "\r\n";
  return out;
}

}  // namespace

std::string CanonicalKey(std::string_view name) {
  std::string out(name);
  // A name with a character outside the token set is kept as it is, so its lookups depend on case.
  for (unsigned char c : out)
    if (!IsTokenChar(c)) return out;
  // Both "content-type" and "CONTENT-TYPE" become "Content-Type".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// The topmost field of that name wins. A missing field and one with an empty value both give an
// empty string; Has tells them apart.
std::string Header::Get(std::string_view key) const {
  std::string k = CanonicalKey(key);
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it)
    if ((*it)->key == k) return (*it)->value;
  return {};
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::string k = CanonicalKey(key);
  std::vector<std::string> out;
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it)
    if ((*it)->key == k) out.push_back((*it)->value);
  return out;
}

bool Header::Has(std::string_view key) const {
  std::string k = CanonicalKey(key);
  return std::any_of(fields_.begin(), fields_.end(), [&](auto& f) { return f->key == k; });
}

void Header::Add(std::string_view key, std::string value) {
  fields_.push_back(std::make_shared<const Field>(Field{CanonicalKey(key), std::move(value), {}}));
}

void Header::Set(std::string_view key, std::string value) {
  Del(key);
  Add(key, std::move(value));
}

void Header::Del(std::string_view key) {
  std::string k = CanonicalKey(key);
  std::erase_if(fields_, [&](auto& f) { return f->key == k; });
}

// Parsed fields go below those already there. With X present and A, B parsed, fields_ becomes B,
// A, X, which reads X, A, B from the top.
void Header::AppendParsed(std::vector<Field> topDown) {
  std::vector<std::shared_ptr<const Field>> below;
  below.reserve(topDown.size() + fields_.size());
  for (auto it = topDown.rbegin(); it != topDown.rend(); ++it)
    below.push_back(std::make_shared<const Field>(std::move(*it)));
  below.insert(below.end(), fields_.begin(), fields_.end());
  fields_ = std::move(below);
}

orvo::Result<std::string> Header::Raw(std::string_view key) const {
  std::string k = CanonicalKey(key);
  for (size_t i = 0; i < Len(); i++)
    if (At(i).key == k) return FormatField(At(i), i);
  return std::string();
}

std::map<std::string, std::vector<std::string>> Header::Map() const {
  std::map<std::string, std::vector<std::string>> m;
  for (size_t i = 0; i < Len(); i++) m[At(i).key].push_back(At(i).value);
  return m;
}

HeaderFields Header::Fields() { return HeaderFields(this, {}, false); }

HeaderFields Header::FieldsByKey(std::string_view key) {
  return HeaderFields(this, CanonicalKey(key), true);
}

MediaType Header::ContentType() const {
  std::string v = Get("Content-Type");
  if (v.empty()) return {"text/plain", {}, nullptr};
  MediaType mt = ParseMediaType(v);
  if (mt.err) return {std::move(v), {}, mt.err};
  return mt;
}

void Header::SetContentType(std::string_view type, const Params& params) {
  Set("Content-Type", FormatMediaType(type, params));
}

MediaType Header::ContentDisposition() const {
  std::string v = Get("Content-Disposition");
  MediaType mt = ParseMediaType(v);
  if (mt.err) return {std::move(v), {}, mt.err};
  return mt;
}

void Header::SetContentDisposition(std::string_view disp, const Params& params) {
  Set("Content-Disposition", FormatMediaType(disp, params));
}

bool HeaderFields::Next() {
  deleted_ = false;
  // cur_ moves towards the front, from the top field down, so an erase at cur_ shifts just the
  // fields already passed.
  while (cur_ > 0) {
    cur_--;
    if (!byKey_ || h_->fields_[cur_]->key == key_) return true;
  }
  cur_ = 0;
  deleted_ = true;
  return false;
}

orvo::Result<std::string> HeaderFields::Raw() const {
  return FormatField(field(), h_->fields_.size() - 1 - cur_);
}

std::pair<std::string, orvo::Error> HeaderFields::Text() const {
  auto text = DecodeWords(field().value);
  if (!text) return {field().value, text.error()};
  return {std::move(*text), nullptr};
}

void HeaderFields::Del() {
  // After an erase cur_ is the index of the field that stood above, so a second Del would remove
  // the wrong one.
  if (deleted_) return;
  h_->fields_.erase(h_->fields_.begin() + static_cast<std::ptrdiff_t>(cur_));
  deleted_ = true;
}

size_t HeaderFields::Len() const {
  if (!byKey_) return h_->Len();
  return std::count_if(h_->fields_.begin(), h_->fields_.end(),
                       [&](auto& f) { return f->key == key_; });
}

// Stops after the empty line, leaving the body in r; the end of the input ends the header without
// an error too. When a later line fails, the fields read before it are still kept in out.
orvo::Error ReadHeader(BufReader& r, Header& out) {
  size_t budget = kMaxHeaderBytes;
  std::vector<Field> fields;
  auto keep = [&] { out.AppendParsed(std::move(fields)); };
  std::string line, more;
  if (int c = peekByte(r); c == ' ' || c == '\t') {
    auto got = readLine(r, line, budget);
    return got ? malformed("initial line", line) : got.error();
  }
  for (;;) {
    auto got = readLine(r, line, budget);
    if (!got) {
      keep();
      return got.error();
    }
    if (!*got || line.empty()) break;
    Field f;
    f.raw.reserve(line.size() + 2);
    f.raw.append(line).append("\r\n");
    size_t colon = line.find(':');
    std::string_view first =
        colon == std::string::npos ? std::string_view() : std::string_view(line).substr(colon + 1);
    std::string_view piece = trimBlanks(first);
    f.value.assign(piece);
    // Continuation lines begin with a blank or a tab.
    for (int c = peekByte(r); c == ' ' || c == '\t'; c = peekByte(r)) {
      auto cont = readLine(r, more, budget);
      if (!cont) {
        keep();
        return cont.error();
      }
      f.raw.append(more).append("\r\n");
      piece = trimBlanks(more);
      // An empty continuation stays in raw but adds no blank to the value. A first line with "a"
      // followed by a tab and "b" gives "a b".
      if (piece.empty()) continue;
      if (!f.value.empty()) f.value.push_back(' ');
      f.value.append(piece);
    }
    // Checked after the continuation lines, so that r stands behind the whole bad field when the
    // error returns.
    if (colon == std::string::npos) {
      keep();
      return malformed("line", line);
    }
    std::string_view name = std::string_view(line).substr(0, colon);
    while (!name.empty() && isBlank(name.front())) name.remove_prefix(1);
    while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
    if (name.empty()) continue;
    for (unsigned char c : name) {
      if (c < 33 || c > 126) {
        keep();
        return malformed("key", name);
      }
    }
    if (fields.size() == kMaxHeaderFields) {
      keep();
      return orvo::NewError(fmt::format("message: more than {} header fields", kMaxHeaderFields));
    }
    f.key = CanonicalKey(name);
    fields.push_back(std::move(f));
  }
  keep();
  return nullptr;
}

orvo::Result<std::string> FormatField(const Field& f, size_t pos) {
  if (!f.raw.empty()) return f.raw;
  bool badKey = f.key.empty() || std::any_of(f.key.begin(), f.key.end(), [](unsigned char c) {
                  return c < 33 || c > 126 || c == ':';
                });
  // A line break in the value would start a new field or end the header, and a ":" in the key
  // would cut the name short.
  if (badKey || f.value.find_first_of("\r\n") != std::string::npos)
    return orvo::Fail(orvo::NewError(fmt::format("message: field {} ({}) cannot be written: {}",
                                                 pos, util::GoQuote(f.key),
                                                 badKey ? "invalid key" : "line break in value")));
  return fold(f.key + ": ", f.value);
}

orvo::Error WriteHeader(Output& w, const Header& h) {
  // Gathered first, so that a field that cannot be written leaves w untouched.
  std::string out;
  for (size_t i = 0; i < h.Len(); i++) {
    auto line = FormatField(h.At(i), i);
    if (!line) return line.error();
    out += *line;
  }
  out += "\r\n";
  return w.Write(out);
}

}  // namespace orvo::common::rawmessage
