/*
 * Turns one stored message into what the webmail displays, or extracts a single part of it for
 * download. The stored structure text passes through getBodystructure, which makes nodes of it,
 * and readBodyStructure, which makes a tree of parts; formAttachments and findSectionNum then walk
 * that tree. Section numbers, counted from 1 at each level, tie the tree to the parsed raw
 * message, where GetPartBySectionNum takes them. Both ZarnGetMail and ZarnGetMailAttachment ask
 * InFolder first, because their later reads are given only the prefix and the id, not the folder.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/webmail_view.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/helpers/builders.h"
#include "internal/common/helpers/bytes_rw.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/utf8conv.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "internal/plugins/mailstorage/pgsql2/sql/folders.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"
#include "internal/plugins/mailstorage/pgsql2/sql/webmail_list.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace zarn = types::zarn;

namespace {

std::string Lower(std::string_view s) { return common::util::ToLower(s); }
std::string Trim(std::string_view s) { return std::string(common::util::TrimSpace(s)); }

std::string TrimChars(std::string s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// The length of a literal "{n}" CRLF <n bytes> starting at i, or 0 when
// the text holds none there.
std::size_t LiteralAt(const std::string& s, std::size_t i) {
  if (i >= s.size() || s[i] != '{') return 0;
  std::size_t j = i + 1;
  std::size_t n = 0;
  // The target is unsigned, so a minus sign does not parse; "{}" and a count too large for size_t
  // also end as no literal.
  auto [p, ec] = std::from_chars(s.data() + j, s.data() + s.size(), n);
  if (ec != std::errc() || p == s.data() + j) return 0;
  j = p - s.data();
  if (s.compare(j, 3, "}\r\n") != 0) return 0;
  j += 3;
  // Compared by subtraction because j + n could wrap around for a huge n; j is within the text
  // once the three characters have matched.
  if (n > s.size() - j) return 0;
  // For "{3}\r\nabc" at 0, j is 5 and n is 3, so the length is 8, header included.
  return j + n - i;
}

// The end (one past) of the quoted string starting at i.
std::size_t QuotedEnd(const std::string& s, std::size_t i) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    // The character after a backslash is skipped, so an escaped quote does not end the string.
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  // A string that is never closed takes the rest of the text, which keeps the callers' scans
  // moving forward.
  return s.size();
}

// Makes a node of one whole token and calls getBodystructure for a list, so the two recurse down
// the nesting. The quoted form is tested before NIL, so a quoted "NIL" stays a text while the bare
// atom becomes the empty node.
BsNode ToNode(const std::string& tok) {
  if (tok.starts_with("(")) return BsNode{getBodystructure(tok)};
  if (tok.starts_with("\"")) {
    std::string out;
    for (std::size_t j = 1; j < tok.size(); ++j) {
      if (tok[j] == '\\' && j + 1 < tok.size()) {
        out.push_back(tok[++j]);
      } else if (tok[j] == '"') {
        break;
      } else {
        out.push_back(tok[j]);
      }
    }
    return BsNode{out};
  }
  // The literal must fill the whole token; otherwise the token is kept as a plain atom. Its
  // content starts after the first CRLF, since the count before it holds only digits.
  if (std::size_t n = LiteralAt(tok, 0); n == tok.size() && n > 0)
    return BsNode{tok.substr(tok.find("\r\n") + 2)};
  if (tok == "NIL") return BsNode{};
  return BsNode{tok};
}

// NIL and a list both give an empty string, so callers cannot tell them from an empty text.
std::string Text(const BsNode& n) { return n.text() ? *n.text() : std::string(); }

// The list is flat, name then value: ("charset" "utf-8" "name" "a.txt") gives two pairs. NIL gives
// none, and a last name without a value is dropped.
std::vector<std::pair<std::string, std::string>> Params(const BsNode& n) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!n.list()) return out;
  const auto& l = *n.list();
  for (std::size_t i = 0; i + 1 < l.size(); i += 2) out.emplace_back(Text(l[i]), Text(l[i + 1]));
  return out;
}

// Expects a list such as ("attachment" ("filename" "a.pdf")). NIL or an empty list leaves the
// part's disposition empty, which formAttachments takes as a sign to look deeper.
void ReadDisposition(const BsNode& n, BodyStructure& bs) {
  if (!n.list() || n.list()->empty()) return;
  bs.disposition = Lower(Text((*n.list())[0]));
  if (n.list()->size() > 1) bs.dispositionParams = Params((*n.list())[1]);
}

// Only the stored key is lowered, so the name must be passed in lower case. The first match wins.
std::string Param(const std::vector<std::pair<std::string, std::string>>& params,
                  const std::string& name) {
  for (const auto& [k, v] : params)
    if (Lower(k) == name) return v;
  return {};
}

// Tells a parameter that is present with an empty value from one that is absent, which Param alone
// cannot do.
bool HasParam(const std::vector<std::pair<std::string, std::string>>& params,
              const std::string& name) {
  for (const auto& [k, v] : params)
    if (Lower(k) == name) return true;
  return false;
}

orvo::Result<std::shared_ptr<types::ImapMessage>> Parse(const Context& ctx,
                                                        const std::string& raw) {
  auto msg = imap_tools::GetRawImapMessage(ctx, common::helpers::NewBytesReaderWriter(raw));
  if (!msg) return trace::Failure(msg);
  return *msg;
}

// The decoded text of the part, or none when the structure has no part of
// that subtype.
orvo::Result<std::optional<std::string>> BodyText(const Context& ctx, const std::string& raw,
                                                  const BodyStructure& bs,
                                                  const std::string& subtype) {
  auto section = findSectionNum(bs, subtype);
  // Leaving before the parse spares the work for a subtype the message does not have. A section
  // that the structure names but the parsed message lacks is an error instead, as the two then
  // disagree.
  if (!section) return std::optional<std::string>{};
  auto msg = Parse(ctx, raw);
  if (!msg) return trace::Failure(msg);
  auto part = (*msg)->GetPartBySectionNum(*section);
  if (!part) return Fail(trace::Errorf("part not found: {}", fmt::join(*section, ",")));
  auto text = part->GetDecodedText();
  if (!text) return trace::Failure(text);
  return std::optional<std::string>(std::move(*text));
}

// Whether the id names a message of the folder that is not marked deleted.
orvo::Result<bool> InFolder(const Context& ctx, const DbPool& db, const mboxTables& t,
                            const std::string& folder, std::int64_t id) {
  // Table names are formatted into the text because a query parameter cannot stand for an
  // identifier; the id and folder name are bound. An unknown folder makes the subquery null, so no
  // row matches and the answer is false, not an error.
  auto n = pgpool::Slice<std::int64_t>(*db).Query(
      ctx, gq::Raw(fmt::format("select m.id from {} m where m.id = $1 and m.deleted = false"
                               " and m.folder_id = (select id from {} where name = $2)",
                               t("message"), t("folder")),
                   id, folder));
  if (!n) return trace::Failure(n);
  return !n->empty();
}

}  // namespace

// Each pass takes one token starting at i and moves i to its end. The text "a b" NIL (x (y)) gives
// three tokens: the quoted string, NIL and the outer list with its inner list still unsplit.
std::vector<std::string> splitBodystructureTokens(const std::string& input) {
  const std::string s = Trim(input);
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t end;
    if (s[i] == '"') {
      end = QuotedEnd(s, i);
    } else if (std::size_t n = LiteralAt(s, i)) {
      end = i + n;
    } else if (s[i] == '(') {
      int depth = 0;
      end = s.size();
      for (std::size_t j = i; j < s.size();) {
        // Quoted strings and literals are stepped over whole, so a parenthesis inside a file name
        // such as "a).pdf" does not change the depth.
        if (s[j] == '"') {
          j = QuotedEnd(s, j);
          continue;
        }
        if (std::size_t n = LiteralAt(s, j)) {
          j += n;
          continue;
        }
        if (s[j] == '(') ++depth;
        if (s[j] == ')' && --depth == 0) {
          // The token ends right at its own closing parenthesis, so the adjacent part lists of a
          // multipart, "(...)(...)", split without a space between them. A list that never closes
          // runs to the end of the text.
          end = j + 1;
          break;
        }
        ++j;
      }
    } else {
      end = s.find(' ', i);
      if (end == std::string::npos) end = s.size();
    }
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

// Removes one outer pair of parentheses, with the closing one touched only if the opening one was
// there, and turns each remaining token into a node. Empty text gives an empty list.
BsNode::List getBodystructure(const std::string& input) {
  std::string text = input;
  if (text.starts_with("(")) {
    text.erase(0, 1);
    if (text.ends_with(")")) text.pop_back();
  }
  BsNode::List out;
  for (const auto& tok : splitBodystructureTokens(text)) out.push_back(ToNode(tok));
  return out;
}

orvo::Result<BodyStructure> readBodyStructure(const BsNode::List& f) {
  BodyStructure bs;
  // A multipart starts with the lists of its children, while a single part starts with its type as
  // a text, so the first field decides the form.
  if (!f.empty() && f[0].list()) {
    std::size_t i = 0;
    // The children end at the first field that is not a list, which is the subtype. One malformed
    // child fails the whole structure.
    for (; i < f.size() && f[i].list(); ++i) {
      auto part = readBodyStructure(*f[i].list());
      if (!part) return trace::Failure(part);
      bs.parts.push_back(std::move(*part));
    }
    bs.type = "multipart";
    // The fields after the children are taken in order and each may be missing. The subtype keeps
    // its case here, unlike that of a single part.
    if (i < f.size()) bs.subtype = Text(f[i++]);
    if (i < f.size()) bs.params = Params(f[i++]);
    if (i < f.size()) ReadDisposition(f[i], bs);
    return bs;
  }
  if (f.size() < 7) return Fail(trace::Errorf("body structure: a part needs at least 7 fields"));
  bs.type = Lower(Text(f[0]));
  bs.subtype = Lower(Text(f[1]));
  bs.params = Params(f[2]);
  bs.id = Text(f[3]);
  const std::string size = Text(f[6]);
  // A size that is NIL or not a number leaves the default of 0.
  std::from_chars(size.data(), size.data() + size.size(), bs.size);
  // i is the index of the md5 field, with the disposition one after it. That is 7 for a plain
  // part; a text part has its line count at 7, so md5 moves to 8 and the disposition to 9.
  std::size_t i = 7;
  if (bs.type == "message" && bs.subtype == "rfc822") {
    if (f.size() < 10)
      return Fail(trace::Errorf(
          "body structure: a message/rfc822 part needs its envelope, body structure and lines"));
    // Envelope, inner structure and line count fill 7 to 9. The inner structure is not read into
    // parts, so an attached message stays a leaf of the tree.
    i = 10;
  } else if (bs.type == "text") {
    if (f.size() < 8) return Fail(trace::Errorf("body structure: a text part needs its lines"));
    i = 8;
  }
  // md5, then the disposition
  if (i + 1 < f.size()) ReadDisposition(f[i + 1], bs);
  return bs;
}

// Parent holds the section numbers leading to bs and is empty for the root. The second child of
// the root's first child gets {1, 2}. Only children are examined, so a root without parts gives no
// entries.
Attachments formAttachments(const BodyStructure& bs, const std::vector<int>& parent) {
  Attachments out;
  for (std::size_t k = 0; k < bs.parts.size(); ++k) {
    const auto& part = bs.parts[k];
    std::vector<int> section = parent;
    section.push_back(static_cast<int>(k) + 1);
    // Without a disposition the part is searched for nested attachments; a leaf simply adds
    // nothing. A part that has a disposition is not descended into.
    if (part.disposition.empty()) {
      auto sub = formAttachments(part, section);
      std::move(sub.attachments.begin(), sub.attachments.end(),
                std::back_inserter(out.attachments));
      std::move(sub.inlines.begin(), sub.inlines.end(), std::back_inserter(out.inlines));
      continue;
    }
    if (part.disposition != "attachment" && part.disposition != "inline") continue;
    zarn::MailAttachment a;
    a.DispositionType = part.disposition;
    // A cid: link in HTML names the id without its angle brackets.
    a.ContentID = TrimChars(part.id, "<>");
    // The numbers are joined by commas, not by the dots of IMAP: {1, 2} becomes "1,2".
    a.PartNum = fmt::format("{}", fmt::join(section, ","));
    // A filename in the disposition wins even when empty; the name parameter of the type counts
    // only if there is no filename.
    std::string name = HasParam(part.dispositionParams, "filename")
                           ? Param(part.dispositionParams, "filename")
                           : Param(part.params, "name");
    a.Filename = imap_tools::DecodeWordsTolerant(name);
    a.MimeType = part.type + "/" + part.subtype;
    a.Size = part.size;
    (part.disposition == "inline" ? out.inlines : out.attachments).push_back(std::move(a));
  }
  return out;
}

std::optional<std::vector<int>> findSectionNum(const BodyStructure& bs,
                                               const std::string& subtype) {
  // A match returns an empty path and each caller on the way up puts its own number in front. For
  // a multipart whose first child holds plain and html, "html" grows from {} to {2} to {1, 2}. An
  // empty result thus means the message itself, not a failure.
  if (bs.subtype == subtype) return std::vector<int>{};
  for (std::size_t k = 0; k < bs.parts.size(); ++k) {
    if (auto below = findSectionNum(bs.parts[k], subtype)) {
      below->insert(below->begin(), static_cast<int>(k) + 1);
      return below;
    }
  }
  return std::nullopt;
}

std::vector<zarn::MailRecipient> parseRecipients(const std::string& text) {
  std::vector<zarn::MailRecipient> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  // At a last comma start equals the size and yields one empty piece, which is skipped; after the
  // last piece start is one past the size and the loop ends.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string piece = Trim(std::string_view(text).substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    zarn::MailRecipient r;
    if (auto lt = piece.find('<'); lt != std::string::npos) {
      r.Name = Trim(TrimChars(Trim(piece.substr(0, lt)), "\""));
      std::string addr = Trim(piece.substr(lt + 1));
      if (addr.ends_with(">")) addr.pop_back();
      r.Email = Trim(addr);
    } else {
      r.Email = piece;
    }
    if (!r.Email.empty()) out.push_back(std::move(r));
  }
  // Reached when no piece gave an address, as for "Support <>": the whole text is kept as one
  // entry, so the header is still shown.
  if (out.empty()) out.push_back({"", text});
  return out;
}

std::string fromUtf8(const std::string& text) {
  auto u = common::util::mailnet::ToUtf8(imap_tools::DecodeWordsTolerant(text));
  if (u.err) return text;
  return u.text;
}

orvo::Result<std::shared_ptr<zarn::MailboxMailContent>> ZarnGetMail(const Context& ctx, Pool& p,
                                                                    const std::string& domain,
                                                                    const std::string& prefix,
                                                                    const std::string& folder,
                                                                    std::int64_t id) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Failure(t);
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  auto notFound = [&] {
    return trace::Errorf("headers not found for prefix: {}, id: {}", prefix, id);
  };
  auto in = InFolder(ctx, *db, *t, folder, id);
  if (!in) return trace::Failure(in);
  // A message outside the folder and one without headers give the same error.
  if (!*in) return Fail(notFound());
  auto headers = GetZarnMsgHeaders(ctx, *db, prefix, id);
  if (!headers) return trace::Failure(headers);
  if (headers->empty()) return Fail(notFound());
  auto flags = ZarnGetMsgFlags(ctx, *db, prefix, id);
  if (!flags) return trace::Failure(flags);
  // Names are looked up in lower case, and a missing header reads as an empty string.
  auto h = [&](const char* name) {
    auto it = headers->find(name);
    return it == headers->end() ? std::string() : it->second;
  };

  auto m = std::make_shared<zarn::MailboxMailContent>();
  m->ID = id;
  m->Seen = flags->seen;
  m->Flagged = flags->flagged;
  m->To = parseRecipients(fromUtf8(h("to")));
  m->Cc = parseRecipients(fromUtf8(h("cc")));
  // Only the first sender is kept; without a From header the field stays at its default.
  if (auto from = parseRecipients(fromUtf8(h("from"))); !from.empty()) m->From = from.front();
  m->Subject = fromUtf8(h("subject"));
  m->Date = h("date");
  // The header's own text is shown unchanged; only when it is missing or empty is a date made from
  // the stored timestamp, taken as seconds since the epoch.
  if (m->Date.empty()) {
    auto ts = GetMsgTimestamp(ctx, *db, prefix, id);
    if (!ts) return trace::Failure(ts);
    m->Date = common::helpers::MessageDate(
        std::chrono::system_clock::time_point(std::chrono::seconds(*ts)));
  }

  auto structs = GetMsgBodystructure(ctx, *db, prefix, id);
  if (!structs) return trace::Failure(structs);
  // Attachments are recognised by their disposition, so a text without those later fields would
  // give empty lists.
  auto bs = readBodyStructure(getBodystructure(structs->second));
  if (!bs) return trace::Failure(bs);
  auto att = formAttachments(*bs, {});
  m->Attachments = std::move(att.attachments);
  m->InlineAttachments = std::move(att.inlines);

  auto raw = GetMsgPayload(ctx, *db, prefix, id);
  if (!raw) return trace::Failure(raw);
  auto plain = BodyText(ctx, *raw, *bs, "plain");
  if (!plain) return trace::Failure(plain);
  if (*plain) m->Body.Plain.Content = std::move(**plain);
  auto html = BodyText(ctx, *raw, *bs, "html");
  if (!html) return trace::Failure(html);
  // The first star opens the result and the second the optional; HTML is set only if the message
  // has such a part.
  if (*html) m->Body.HTML = zarn::MailBodyPart{std::move(**html)};
  return m;
}

orvo::Result<types::ImapFolder::Attachment> ZarnGetMailAttachment(
    const Context& ctx, Pool& p, const std::string& domain, const std::string& prefix,
    const std::string& folder, std::int64_t id, const std::vector<int>& section) {
  auto t = MboxTables(prefix);
  if (!t) return trace::Failure(t);
  auto db = p.Get(ctx, domain, prefix);
  if (!db) return trace::Failure(db);
  auto in = InFolder(ctx, *db, *t, folder, id);
  if (!in) return trace::Failure(in);
  if (!*in) return Fail(trace::Errorf("message not found for prefix: {}, id: {}", prefix, id));
  auto raw = GetMsgPayload(ctx, *db, prefix, id);
  if (!raw) return trace::Failure(raw);
  auto msg = Parse(ctx, *raw);
  if (!msg) return trace::Failure(msg);
  // The numbers go straight to the parsed message; the stored structure is not consulted here.
  auto part = (*msg)->GetPartBySectionNum(section);
  if (!part) return Fail(trace::Errorf("part not found: {}", fmt::join(section, ",")));
  auto hdr = part->GetHeader();
  // A part without a transfer encoding is 7bit: its body is what it holds.
  auto cte = hdr->FieldsByKey("Content-Transfer-Encoding");
  auto data = cte && cte->Next() ? part->GetDecoded() : part->GetBody();
  if (!data) return trace::Failure(data);
  types::ImapFolder::Attachment a;
  a.data = std::move(*data);
  a.contentType = hdr->ContentType().first.type;
  // MIME takes a part without a Content-Type as plain text.
  if (a.contentType.empty()) a.contentType = "text/plain";
  a.contentDisposition = hdr->Get("Content-Disposition");
  return a;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
