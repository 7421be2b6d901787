#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <limits>

#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/fetch/fetch.h"
#include "internal/plugins/mailstorage/pgsql2/fetch/items.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.h"

namespace orvo::plugins::mailstorage::pgsql2::fetch {

namespace trace = common::trace;
namespace journal = common::journal;

std::string Binder::Bind(dbtypes::Value v) {
  args_->push_back(std::move(v));
  return fmt::format("${}", args_->size());
}

std::string Binder::Seen() {
  if (seen_.empty()) seen_ = Bind(std::string("\\Seen"));
  return seen_;
}

std::shared_ptr<FlagNames> Binder::FlagTable() {
  if (!flagNames_) flagNames_ = std::make_shared<FlagNames>();
  return flagNames_;
}

std::string FlagsJoin(const std::string& prefix) {
  // The flag rows name the message's folder and UID too, which name the
  // message as well as its id does: when many messages are asked for, the
  // planner reads the folder's flag rows in one pass of their (folder, UID)
  // key (all of the mailbox's only when the folder is most of it) instead of
  // looking up each message's row, as it still does for a few.
  return fmt::format(
      "left join \"{}_message_flag\" as mf on (mf.folder_id = m.folder_id and mf.uid = m.uid)",
      prefix);
}

orvo::Error ReadFlagIds(const dbtypes::Cell& c, const FlagNames& names,
                        std::vector<std::string>& out) {
  out.clear();
  if (c.null) return {};
  namespace d = dbtypes::detail;
  d::ArrayHeader h;
  if (auto e = d::ArrayBegin(c, h)) return e;
  out.reserve(h.count);
  dbtypes::Cell el;
  for (int i = 0; i < h.count; ++i) {
    if (auto e = d::ArrayNext(h, el)) return e;
    if (el.null) continue;
    std::int32_t id = 0;
    if (auto e = dbtypes::Decode(el, id)) return e;
    if (auto it = names.find(id); it != names.end()) out.push_back(it->second);
  }
  return {};
}

std::string FlagsColumn(const std::string& prefix, Binder& b, bool setSeen, bool flagsRequested) {
  // Reading the flags alone changes nothing, so it needs no function call
  // per row: a correlated subquery gives the same names in the same order
  // at a fraction of the cost over a whole folder.
  if (!setSeen && flagsRequested)
    return fmt::format(
        "coalesce((select array_agg(f.name order by t.ord) from \"{0}_message_flag\" mf "
        "cross join lateral unnest(mf.flags) with ordinality as t(fid, ord) "
        "join \"{0}_flag\" f on f.id = t.fid where mf.message_id = m.id), '{{}}'::text[])",
        prefix);
  return fmt::format("\"{}_imap_fetch_flags\"(m.id, '{}', '{}', {}::text)", prefix,
                     setSeen ? 't' : 'f', flagsRequested ? 't' : 'f', b.Seen());
}

orvo::Error ReadFlags(const dbtypes::Cell& c, std::vector<std::string>& out) {
  out.clear();
  if (c.null) return {};
  return dbtypes::Decode(c, out);
}

std::string partNToStr(const std::vector<std::int64_t>& path) {
  return fmt::format("{}", fmt::join(path, "."));
}

std::vector<std::int64_t> partNToIntSlice(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::vector<std::int64_t> out;
  while (!text.empty()) {
    auto dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (piece.empty()) continue;
    std::int64_t v = 0;
    std::size_t i = 0;
    bool neg = false;
    if (piece[0] == '+' || piece[0] == '-') {
      neg = piece[0] == '-';
      i = 1;
    }
    if (i == piece.size()) return {};
    // Read as a negative number so that the smallest value fits.
    for (; i < piece.size(); ++i) {
      char ch = piece[i];
      if (ch < '0' || ch > '9') return {};
      int d = ch - '0';
      if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return {};
      v = v * 10 - d;
    }
    if (!neg) {
      if (v == std::numeric_limits<std::int64_t>::min()) return {};
      v = -v;
    }
    out.push_back(v);
  }
  return out;
}

namespace {

// s with every LF that no CR precedes (in s) made CR LF, appended to out:
// the runs between line ends are copied whole.
void AppendFixBareLF(std::string& out, std::string_view s) {
  std::size_t from = 0;
  for (;;) {
    auto lf = s.find('\n', from);
    if (lf == std::string_view::npos) break;
    if (lf == 0 || s[lf - 1] != '\r') {
      out.append(s.data() + from, lf - from);
      out += "\r\n";
    } else {
      out.append(s.data() + from, lf + 1 - from);
    }
    from = lf + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

}  // namespace

std::string FixBareLF(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  AppendFixBareLF(out, s);
  return out;
}

std::string FormatInternalDate(std::int64_t unixSeconds) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:02}-{}-{:04} {:02}:{:02}:{:02} {}{:02}{:02}", tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign,
                     off / 3600, (off % 3600) / 60);
}

namespace {

// The path as the header functions take it: a smallint array. A number no
// smallint holds names no stored part, so it matches nothing rather than
// failing the whole statement.
std::string SectionArray(const std::vector<std::int64_t>& path) {
  for (auto n : path)
    if (n < std::numeric_limits<std::int16_t>::min() ||
        n > std::numeric_limits<std::int16_t>::max())
      return "null::smallint[]";
  return fmt::format("array[{}]::smallint[]", fmt::join(path, ","));
}

// The header rows of one header block of the message, as (id, name, raw
// value) triples (NULL when none is kept), joined to each message row: the
// rows come from the (message id, lower name) index, with no function call
// per message. They come in the index's order; the app puts them back in
// the stored order by their ids, which costs less than a sort per message
// in the database.
KW::Part HeaderRows(const std::string& prefix, Binder& b, const std::vector<std::int64_t>& path,
                    const std::string& filter) {
  std::string alias = b.Alias();
  return {alias + ".v",
          fmt::format("left join lateral (select array_agg(array[h.id::text, h.name, "
                      "h.raw_value]) as v from \"{}_message_header\" as h where h.message_id = "
                      "m.id and h.section = {}{}) as {} on true",
                      prefix, SectionArray(path), filter, alias)};
}

// The message's own header fields as one value per message: the pairs kept
// beside its envelope (name, raw value, name, ...).
KW::Part HeaderFields(const std::string& prefix) {
  return {"ef.fields",
          fmt::format("left join \"{}_envelope\" as ef on (ef.message_id = m.id)", prefix),
          "envelope", "fields"};
}

// "1.2." for a part path, "" at the top level.
std::string SectionLabel(const std::vector<std::int64_t>& path) {
  return path.empty() ? std::string() : partNToStr(path) + ".";
}

std::string Literal(std::string_view content) {
  return fmt::format("{{{}}}\r\n{}", content.size(), content);
}

// head, a space and the content as a literal, made in one buffer: a message
// body is copied once, not once per layer of formatting.
std::string WithLiteral(std::string_view head, std::string_view content) {
  std::string out;
  const std::string count = fmt::format(" {{{}}}\r\n", content.size());
  out.reserve(head.size() + count.size() + content.size());
  out.append(head).append(count).append(content);
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The structure columns may be NULL (rows written by older versions): an
// empty text rather than a failed command.
orvo::Error ReadText(const dbtypes::Cell& c, std::string& out) {
  out.clear();
  if (c.null) return {};
  return dbtypes::Decode(c, out);
}

// The pairs of HeaderFields, a text array of names and raw values in turn,
// as views into the cell.
orvo::Error ReadFieldViews(const dbtypes::Cell& c, FieldViews& out) {
  out.clear();
  if (c.null) return {};
  namespace d = dbtypes::detail;
  d::ArrayHeader h;
  if (auto e = d::ArrayBegin(c, h)) return e;
  if (h.count % 2 != 0) return orvo::NewError("header fields: a name without its value");
  out.reserve(static_cast<std::size_t>(h.count / 2));
  dbtypes::Cell name, value;
  auto view = [](const dbtypes::Cell& el) {
    return el.null ? std::string_view() : std::string_view(el.data, el.len);
  };
  for (int i = 0; i < h.count; i += 2) {
    if (auto e = d::ArrayNext(h, name)) return e;
    if (auto e = d::ArrayNext(h, value)) return e;
    out.emplace_back(view(name), view(value));
  }
  return {};
}

orvo::Error ReadFieldPairs(const dbtypes::Cell& c, Pairs& out) {
  FieldViews views;
  if (auto e = ReadFieldViews(c, views)) return e;
  out.reserve(views.size());
  for (const auto& [name, value] : views) out.emplace_back(name, value);
  return {};
}

// Whether the cell holds the pairs of HeaderFields rather than header rows.
bool IsFieldArray(const dbtypes::Cell& c) {
  namespace d = dbtypes::detail;
  return !c.null && d::IsArrayType(c.type) && c.len >= 12 &&
         static_cast<std::int32_t>(d::Be32(c.data)) == 1;
}

// The pairs (name, raw value) of HeaderRows in the order of their ids: a
// two-dimensional text array of (id, name, raw value) rows, or NULL for
// none; or those of HeaderFields, a one-dimensional array.
orvo::Error ReadPairs(const dbtypes::Cell& c, Pairs& out) {
  out.clear();
  if (c.null) return {};
  namespace d = dbtypes::detail;
  if (!d::IsArrayType(c.type) || c.len < 12) return orvo::NewError("header rows: not an array");
  int ndim = static_cast<std::int32_t>(d::Be32(c.data));
  if (ndim == 0) return {};
  if (ndim == 1) return ReadFieldPairs(c, out);
  if (ndim != 2 || c.len < 12 + 16) return orvo::Wrapf("header rows: {} dimensions", ndim);
  auto rows = static_cast<std::int32_t>(d::Be32(c.data + 12));
  auto cols = static_cast<std::int32_t>(d::Be32(c.data + 20));
  if (rows < 0 || cols != 3) return orvo::NewError("header rows: not (id, name, value)");
  d::ArrayHeader h;
  h.elemType = d::Be32(c.data + 8);
  h.count = rows * 3;
  h.p = c.data + 28;
  h.end = c.data + c.len;
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  order.reserve(rows);
  Pairs read;
  read.reserve(rows);
  dbtypes::Cell el;
  for (int r = 0; r < rows; ++r) {
    if (auto e = d::ArrayNext(h, el)) return e;
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(el.data, el.data + (el.null ? 0 : el.len), id);
    if (el.null || ec != std::errc() || end != el.data + el.len)
      return orvo::NewError("header rows: bad id");
    order.emplace_back(id, read.size());
    std::string name, value;
    if (auto e = d::ArrayNext(h, el)) return e;
    if (!el.null) name.assign(el.data, el.len);
    if (auto e = d::ArrayNext(h, el)) return e;
    if (!el.null) value.assign(el.data, el.len);
    read.emplace_back(std::move(name), std::move(value));
  }
  std::sort(order.begin(), order.end());
  out.reserve(read.size());
  for (const auto& [id, at] : order) out.push_back(std::move(read[at]));
  return {};
}

// Whether the two names are equal but for the case of ASCII letters.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// The pairs kept as a header block: each line trimmed, bare LF made CR LF,
// lines joined and the block ended by an empty line; nothing for no pairs.
// Made in out, with line as room for one line: both keep their capacity
// from one row to the next.
template <class P, class Keep>
void MakeHeaderBlock(std::string& out, std::string& line, const P& pairs, Keep keep) {
  out.clear();
  bool any = false;
  for (const auto& [name, value] : pairs) {
    if (!keep(name)) continue;
    if (any) out += "\r\n";
    line.assign(name).append(": ").append(value);
    AppendFixBareLF(out, TrimSpace(line));
    any = true;
  }
  if (!out.empty()) out += "\r\n\r\n";
}

template <class P, class Keep>
std::string HeaderBlock(const P& pairs, Keep keep) {
  std::string out, line;
  MakeHeaderBlock(out, line, pairs, keep);
  return out;
}

// The partial range cut from content: the bytes sent and the origin text.
std::pair<std::string_view, std::string> Cut(std::string_view content, std::int64_t start,
                                             std::int64_t len) {
  if (start < 0 || len < 0) return {content, ""};
  auto n = static_cast<std::uint64_t>(content.size());
  auto s = static_cast<std::uint64_t>(start);
  auto l = static_cast<std::uint64_t>(len);
  if (s > n) s = n;
  if (l > n - s) l = n - s;
  return {content.substr(s, l), fmt::format("<{}>", s)};
}

// The stored message parsed for one reply; none (after a debug line) when
// it does not parse.
std::shared_ptr<types::ImapMessage> Parse(const Context& ctx, std::string_view payload) {
  auto msg = imap_tools::GetRawImapMessage(
      ctx, common::helpers::NewBytesReaderWriter(std::string(payload)));
  if (!msg) {
    journal::Debug(trace::Trace(msg.error()));
    return nullptr;
  }
  return *msg;
}

void Close(const std::shared_ptr<types::ImapMessage>& msg) {
  if (!msg) return;
  if (auto e = msg->Close()) journal::Debug(trace::Trace(e));
}

const std::string kPayloadJoin = "join \"{}_message_payload\" as mp on (m.id = mp.message_id)";

// Whether the part is an attached message (message/rfc822): its body is a
// message of its own, whose parts go on its part number.
bool Attached(types::ImapMessage& part) {
  auto [type, err] = part.GetHeader()->ContentType();
  std::string t = type.type;
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "message/rfc822";
}

// The message inside an attached-message part; none when it does not parse.
std::shared_ptr<types::ImapMessage> Inner(const Context& ctx, types::ImapMessage& part) {
  auto body = part.GetBody();
  if (!body) {
    journal::Debug(trace::Trace(body.error()));
    return nullptr;
  }
  return Parse(ctx, *body);
}

// What a part path leads to. Entities read along the way are kept, for the
// part lives in them.
struct Found {
  std::shared_ptr<types::ImapMessage> part;
  std::vector<std::shared_ptr<types::ImapMessage>> held;
  ~Found() {
    for (auto& m : held) Close(m);
  }
};

// The part at the path: a multipart entity's n-th part, n = 1 of an entity
// that is not multipart the entity itself (once: 1.1 of a plain text is
// no part), and in an attached message the path goes on in the message it
// holds (2.1 is that message's first part); none when the path leads
// nowhere.
void Walk(const Context& ctx, const std::shared_ptr<types::ImapMessage>& msg,
          const std::vector<std::int64_t>& path, Found& out) {
  auto cur = msg;
  bool message = true;  // cur is a message rather than a part of one
  bool itself = false;  // cur was taken as its own part 1
  for (std::int64_t n : path) {
    if (!message && Attached(*cur)) {
      cur = Inner(ctx, *cur);
      if (!cur) return;
      out.held.push_back(cur);
      message = true;
    } else if (itself) {
      return;
    }
    itself = false;
    if (cur->IsMultipart()) {
      if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return;
      cur = cur->GetPartBySectionNum({static_cast<int>(n)});
      if (!cur) return;
    } else if (n > 1) {
      return;
    } else {
      itself = true;
    }
    message = false;
  }
  out.part = std::move(cur);
}

// The header items of an entity as the pairs the header rows hold.
Pairs HeaderPairs(const Context& ctx, types::ImapMessage& m) {
  Pairs out;
  auto fields = m.GetHeader()->GetFields();
  if (!fields) return out;
  for (auto& item : imap_tools::GetPartHeaderItems(ctx, *fields))
    out.emplace_back(std::move(item.Name), std::move(item.RawValue));
  return out;
}

// The header of the part at the path read from the stored message: with
// mime the part's own header (of part 1 of a message that is not multipart
// the message's header), else the header of the message an attached-message
// part holds. None when the path leads nowhere or, without mime, to a part
// that holds no message: such a section is empty.
std::optional<Pairs> PartHeader(const Context& ctx, std::string_view payload,
                                const std::vector<std::int64_t>& path, bool mime) {
  auto msg = Parse(ctx, payload);
  if (!msg) return std::nullopt;
  std::optional<Pairs> out;
  {
    Found f;
    Walk(ctx, msg, path, f);
    if (f.part && mime) {
      out = HeaderPairs(ctx, *f.part);
    } else if (f.part && Attached(*f.part)) {
      if (auto inner = Inner(ctx, *f.part)) {
        out = HeaderPairs(ctx, *inner);
        Close(inner);
      }
    }
  }
  Close(msg);
  return out;
}

// Below the top level the header sections read the stored message: the
// header rows hold only the parts' own headers, not those of attached
// messages nor of the parts inside them.
KW::Part SectionHeaderPart(const std::string& prefix) {
  return {"mp.data", fmt::format(fmt::runtime(kPayloadJoin), prefix)};
}

}  // namespace

// ---- simple items ----

KW::Part fetchKWUid::QueryPart(Binder&) const { return {"m.uid", "", "*", "uid"}; }
orvo::Error fetchKWUid::Variable(const dbtypes::Cell& c) { return dbtypes::Decode(c, uidVal); }
std::string fetchKWUid::Result(const Context&) { return fmt::format("UID {}", uidVal); }

KW::Part fetchKWFlags::QueryPart(Binder& b) const {
  if (b.FlagJoin()) {
    names_ = b.FlagTable();
    return {"mf.flags", FlagsJoin(prefix), "message_flag", "flags"};
  }
  names_.reset();
  return {FlagsColumn(prefix, b, false, true), ""};
}
orvo::Error fetchKWFlags::Variable(const dbtypes::Cell& c) {
  // The iterator may put the marking function in this item's place: its
  // value holds the names themselves.
  if (names_ && c.type != dbtypes::oid::TextArray) return ReadFlagIds(c, *names_, flags);
  return ReadFlags(c, flags);
}
std::string fetchKWFlags::Result(const Context&) {
  std::size_t size = 8;
  for (const auto& f : flags) size += f.size() + 1;
  std::string out;
  out.reserve(size);
  out += "FLAGS (";
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (i > 0) out += ' ';
    out += flags[i];
  }
  out += ')';
  return out;
}

KW::Part fetchKWInternaldate::QueryPart(Binder&) const { return {"m.date", ""}; }
orvo::Error fetchKWInternaldate::Variable(const dbtypes::Cell& c) {
  return dbtypes::Decode(c, date);
}
std::string fetchKWInternaldate::Result(const Context&) {
  return fmt::format("INTERNALDATE \"{}\"", FormatInternalDate(date));
}

KW::Part fetchKWRfc822Size::QueryPart(Binder&) const { return {"m.size", ""}; }
orvo::Error fetchKWRfc822Size::Variable(const dbtypes::Cell& c) { return dbtypes::Decode(c, size); }
std::string fetchKWRfc822Size::Result(const Context&) {
  return fmt::format("RFC822.SIZE {}", size);
}

KW::Part fetchKWEnvelope::QueryPart(Binder&) const {
  return {"e.data", fmt::format("join \"{}_envelope\" as e on (m.id = e.message_id)", prefix)};
}
orvo::Error fetchKWEnvelope::Variable(const dbtypes::Cell& c) {
  return dbtypes::Decode(c, envelope);
}
std::string fetchKWEnvelope::Result(const Context&) { return "ENVELOPE " + envelope; }

KW::Part fetchKWBodystructure::QueryPart(Binder&) const {
  return {
      "bs_long.struct_ext",
      fmt::format("join \"{}_bodysrtucture\" as bs_long on (m.id = bs_long.message_id)", prefix)};
}
orvo::Error fetchKWBodystructure::Variable(const dbtypes::Cell& c) { return ReadText(c, bStruct); }
std::string fetchKWBodystructure::Result(const Context&) { return "BODYSTRUCTURE " + bStruct; }

// ---- sections ----

KW::Part fetchKWHeader::QueryPart(Binder&) const {
  if (!partN.empty()) return SectionHeaderPart(prefix);
  return HeaderFields(prefix);
}
orvo::Error fetchKWHeader::Variable(const dbtypes::Cell& c) {
  if (partN.empty()) return ReadPairs(c, headersVals);
  payload = c.bytes();
  return {};
}
std::string fetchKWHeader::Block() const {
  return HeaderBlock(headersVals, [](std::string_view) { return true; });
}
std::string fetchKWHeader::Result(const Context& ctx) {
  std::string label = SectionLabel(partN);
  if (!partN.empty()) {
    auto found = PartHeader(ctx, payload, partN, false);
    if (!found) return fmt::format("BODY[{}HEADER] {{0}}\r\n", label);
    headersVals = std::move(*found);
  }
  if (headersVals.empty()) return fmt::format("BODY[{}HEADER] {{2}}\r\n\r\n", label);
  std::string block = Block();
  auto [content, origin] = Cut(block, setStart, setLen);
  return WithLiteral(fmt::format("BODY[{}HEADER]{}", label, origin), content);
}

fetchKWHeaderFields::fetchKWHeaderFields(std::vector<std::int64_t> p, std::int64_t start,
                                         std::int64_t len, std::vector<std::string> names,
                                         std::string pre, bool inverse)
    : partN(std::move(p)), setStart(start), setLen(len), prefix(std::move(pre)), inverse_(inverse) {
  for (auto& n : names) headers.push_back(Upper(n));
}

KW::Part fetchKWHeaderFields::QueryPart(Binder& b) const {
  if (!partN.empty()) return SectionHeaderPart(prefix);
  std::vector<std::string> lower;
  bool ascii = true;
  for (const auto& h : headers) {
    std::string l = h;
    for (auto& c : l) {
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    lower.push_back(std::move(l));
  }
  // Names of ASCII alone are picked from all of the message's fields by the
  // reply itself, which keeps a field when its name equals a listed one but
  // for ASCII case. Otherwise the names travel as one array parameter,
  // compared with the lower-cased field names, and a row the database keeps
  // is kept in the reply only when its name equals a listed one but for
  // ASCII case.
  if (ascii && !inverse_) return HeaderFields(prefix);
  std::string names = b.Bind(std::move(lower));
  return HeaderRows(prefix, b, partN,
                    fmt::format(" and (lower(h.name) = any({}::text[])) <> {}", names,
                                inverse_ ? "true" : "false"));
}
orvo::Error fetchKWHeaderFields::Variable(const dbtypes::Cell& c) {
  // The fields kept beside the envelope are only looked at, not copied: most
  // of them are left out of the reply.
  fieldViews_.clear();
  headersValsFields.clear();
  views_ = partN.empty() && IsFieldArray(c);
  if (views_) return ReadFieldViews(c, fieldViews_);
  if (partN.empty()) return ReadPairs(c, headersValsFields);
  payload = c.bytes();
  return {};
}
std::string fetchKWHeaderFields::Result(const Context& ctx) {
  // The same for every row: made once.
  if (head_.empty())
    head_ = fmt::format("BODY[{}{} ({})]", SectionLabel(partN),
                        inverse_ ? "HEADER.FIELDS.NOT" : "HEADER.FIELDS", fmt::join(headers, " "));
  if (!partN.empty()) {
    auto found = PartHeader(ctx, payload, partN, false);
    if (!found) return head_ + " {0}\r\n";
    headersValsFields = std::move(*found);
  }
  auto keep = [&](std::string_view name) {
    bool listed = std::any_of(headers.begin(), headers.end(),
                              [&](const std::string& h) { return SameName(h, name); });
    return listed != inverse_;
  };
  const bool none = views_ ? fieldViews_.empty() : headersValsFields.empty();
  block_.clear();
  if (!none) {
    if (views_)
      MakeHeaderBlock(block_, line_, fieldViews_, keep);
    else
      MakeHeaderBlock(block_, line_, headersValsFields, keep);
  }
  // No field of the message's own header is listed: an empty header. (A
  // part's header whose fields are all left out is an empty text.)
  if (none || (partN.empty() && block_.empty())) return head_ + " {2}\r\n\r\n";
  auto [content, origin] = Cut(block_, setStart, setLen);
  if (origin.empty()) return WithLiteral(head_, content);
  return WithLiteral(head_ + origin, content);
}

KW::Part fetchKWMime::QueryPart(Binder&) const { return SectionHeaderPart(prefix); }
orvo::Error fetchKWMime::Variable(const dbtypes::Cell& c) {
  payload = c.bytes();
  return {};
}
std::string fetchKWMime::Result(const Context& ctx) {
  headersVals = PartHeader(ctx, payload, partN, true).value_or(Pairs{});
  std::string path = partNToStr(partN);
  if (headersVals.empty()) return fmt::format("BODY[{}.MIME] {{0}}\r\n", path);
  std::string block = HeaderBlock(headersVals, [](std::string_view) { return true; });
  return fmt::format("BODY[{}.MIME] {}", path, Literal(block));
}

KW::Part fetchKWText::QueryPart(Binder&) const {
  return {"mp.data", fmt::format(fmt::runtime(kPayloadJoin), prefix)};
}
orvo::Error fetchKWText::Variable(const dbtypes::Cell& c) {
  payload = c.bytes();
  return {};
}
std::optional<std::string> fetchKWText::Content(const Context& ctx) const {
  auto msg = Parse(ctx, payload);
  if (!msg) return std::nullopt;
  std::optional<std::string> out;
  {
    Found f;
    if (partN.empty()) {
      f.part = msg;
    } else {
      Walk(ctx, msg, partN, f);
      // The text of an attached message is the body of the message it
      // holds; a part that holds no message has none.
      if (f.part && Attached(*f.part)) {
        f.part = Inner(ctx, *f.part);
        if (f.part) f.held.push_back(f.part);
      } else {
        f.part.reset();
      }
    }
    if (f.part) {
      auto body = f.part->GetBody();
      if (body) {
        out = std::move(*body);
      } else {
        journal::Debug(trace::Trace(body.error()));
        out = std::string();
      }
    }
  }
  Close(msg);
  return out;
}
std::string fetchKWText::Result(const Context& ctx) {
  std::string label = SectionLabel(partN);
  auto content = Content(ctx);
  if (!content) return fmt::format("BODY[{}TEXT] {{0}}\r\n", label);
  auto [cut, origin] = Cut(*content, setStart, setLen);
  return fmt::format("BODY[{}TEXT]{} {}", label, origin, Literal(cut));
}

std::vector<int> ToInts(const std::vector<std::int64_t>& path) {
  std::vector<int> out;
  for (auto n : path) {
    // A number no int holds names no part.
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) n = -1;
    out.push_back(static_cast<int>(n));
  }
  return out;
}

// ---- BODY ----

bool fetchKWBody::NeedSetSeen() const { return setSeen; }

KW::Part fetchKWBody::QueryPart(Binder& b) const {
  if (structure)
    return {"bs.struct",
            fmt::format("join \"{}_bodysrtucture\" as bs on (m.id = bs.message_id)", prefix)};
  if (section) return section->QueryPart(b);
  return {"mp.data", fmt::format(fmt::runtime(kPayloadJoin), prefix)};
}

orvo::Error fetchKWBody::Variable(const dbtypes::Cell& c) {
  if (structure) return ReadText(c, bStruct);
  if (section) return section->Variable(c);
  payload = c.bytes();
  return {};
}

std::optional<std::string> fetchKWBody::Content(const Context& ctx) const {
  // The whole message goes out as it was stored: re-rendering its header
  // would hand the client other bytes than RFC822.SIZE counts and than the
  // sender wrote (signatures, the multipart's own transfer encoding).
  if (partnum.empty()) return std::string(payload);
  auto msg = Parse(ctx, payload);
  if (!msg) return std::nullopt;
  // BODY[1] of a single-part message is its body.
  Found f;
  Walk(ctx, msg, partnum, f);
  std::shared_ptr<types::ImapMessage> part = f.part;
  std::optional<std::string> out;
  if (part && part->IsMultipart()) {
    std::string joined;
    bool first = true;
    if (auto reader = part->MultipartReader()) {
      for (;;) {
        auto sub = reader->NextPart();
        if (!sub) break;
        auto body = (*sub)->GetBody();
        if (!body) continue;
        if (!first) joined += "\r\n";
        joined += FixBareLF(*body);
        first = false;
      }
    }
    out = std::move(joined);
  } else if (part) {
    auto body = part->GetBody();
    out = body ? FixBareLF(*body) : std::string();
  }
  Close(msg);
  return out;
}

std::string fetchKWBody::Result(const Context& ctx) {
  if (structure) return "BODY " + bStruct;
  if (section) return section->Result(ctx);
  std::string path = partNToStr(partnum);
  if (partnum.empty()) {
    // The stored bytes themselves, straight from the row.
    auto [cut, origin] = Cut(payload, setStart, setLen);
    return WithLiteral(fmt::format("BODY[{}]{}", path, origin), cut);
  }
  auto content = Content(ctx);
  if (!content) return fmt::format("BODY[{}] {{0}}\r\n", path);
  auto [cut, origin] = Cut(*content, setStart, setLen);
  return fmt::format("BODY[{}]{} {}", path, origin, Literal(cut));
}

// ---- RFC822 forms ----

KW::Part fetchKWRfc822::QueryPart(Binder& b) const { return body.QueryPart(b); }
orvo::Error fetchKWRfc822::Variable(const dbtypes::Cell& c) { return body.Variable(c); }
std::string fetchKWRfc822::Result(const Context&) {
  // The whole message as stored, straight from the row.
  return WithLiteral("RFC822", body.payload);
}

KW::Part fetchKWRfc822Header::QueryPart(Binder& b) const { return header.QueryPart(b); }
orvo::Error fetchKWRfc822Header::Variable(const dbtypes::Cell& c) { return header.Variable(c); }
std::string fetchKWRfc822Header::Result(const Context&) {
  return "RFC822.HEADER " + Literal(header.Block());
}

KW::Part fetchKWRfc822Text::QueryPart(Binder& b) const { return text.QueryPart(b); }
orvo::Error fetchKWRfc822Text::Variable(const dbtypes::Cell& c) { return text.Variable(c); }
std::string fetchKWRfc822Text::Result(const Context& ctx) {
  auto content = text.Content(ctx);
  if (!content) return "RFC822.TEXT {0}\r\n";
  return "RFC822.TEXT " + Literal(*content);
}

std::unique_ptr<KW> NewUidItem() { return std::make_unique<fetchKWUid>(); }

}  // namespace orvo::plugins::mailstorage::pgsql2::fetch
