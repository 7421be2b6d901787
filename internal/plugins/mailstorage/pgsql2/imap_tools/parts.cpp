/*
 * Opens a stored file as a message object and turns a message into lists of header items, one list
 * for each MIME entity met. The walk starts at the message with an empty path and records an
 * entity's header before going into its parts, so a path and its items share an index. Subject and
 * address fields also get their encoded words decoded for the index; other fields repeat the raw
 * value there. Walking uses up the body's one pass.
 */
#include <array>

#include <fmt/format.h>

#include "internal/common/helpers/helpers.h"
#include "internal/common/rawmessage/ascii.h"
#include "internal/common/journal/journal.h"
#include "internal/common/rawmessage/charset.h"
#include "internal/common/rawmessage/words.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/mailnet/utf8conv.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/imap_tools/imap_tools.h"
#include "internal/plugins/mailstorage/pgsql2/rfc822/rfc822.h"

namespace orvo::plugins::mailstorage::pgsql2::imap_tools {

namespace {

namespace rm = common::rawmessage;
namespace util = common::util;
namespace journal = common::journal;

// The fields whose text goes to the full-text index decoded.
constexpr std::array<std::string_view, 5> kTextFields = {"subject", "from", "to", "cc", "bcc"};

// The five names are ASCII and no other letter lowers to one of their
// letters: an ASCII comparison finds what a full lowering would.
bool isTextField(std::string_view name) {
  for (auto f : kTextFields)
    if (rm::AsciiEqualFold(name, f)) return true;
  return false;
}

// True for an empty string too, so encoded words that touch are joined as well.
bool onlyBlanks(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

// The whole recursion shares one path: each level pushes its number and pops it again, and out
// gets a copy. Inside part 2 it reads (2), then (2, 1) and (2, 2).
void visit(const common::Context& ctx, types::ImapMessage& msg, SectionPath& path, int depth,
           PartsHeaders& out) {
  out.Paths.push_back(path);
  auto fields = msg.GetHeader()->GetFields();
  out.Items.push_back(GetPartHeaderItems(ctx, *fields));
  auto reader = msg.MultipartReader();
  // Tested after the entity's own header is recorded, so a path holds at most kMaxNesting numbers.
  if (!reader || depth >= kMaxNesting) return;
  for (int k = 1;; k++) {
    if (k > kMaxPartsPerLevel) {
      journal::Debug(fmt::format("parts after the {}th of one level are not stored", k - 1));
      return;
    }
    auto part = reader->NextPart();
    // A failure ends the level here without being reported; the headers collected so far stay.
    if (!part) return;
    path.push_back(k);
    visit(ctx, **part, path, depth + 1, out);
    path.pop_back();
  }
}

}  // namespace

orvo::Result<std::shared_ptr<types::ImapMessage>> GetRawImapMessage(
    const common::Context&, std::shared_ptr<types::MessageReaderWriter> rw) {
  if (auto pos = rw->Seek(0, 0); !pos) return orvo::Fail(common::trace::Trace(pos.error()));
  auto e = rm::Read(rw);
  if (!e) return orvo::Fail(common::trace::Trace(e.error()));
  return std::make_shared<rfc822::RawRfc822message>(
      nullptr, std::make_shared<rm::RawEntity>(std::move(*e)), std::move(rw));
}

std::string DecodeWordsTolerant(std::string_view text) {
  std::string in(text);
  for (char& c : in)
    if (c == '\r' || c == '\n') c = ' ';
  static const rm::WordCharsetDecoder anyCharset = [](std::string_view cs, std::string_view bytes) {
    return rm::DecodeCharset(cs, bytes);
  };
  std::string out;
  bool afterWord = false;
  size_t i = 0;
  while (i < in.size()) {
    size_t start = in.find("=?", i);
    if (start == std::string::npos) break;
    std::string_view gap = std::string_view(in).substr(i, start - i);
    size_t q1 = in.find('?', start + 2);
    // For "=?utf-8?q?a?=" start is 0, q1 is 7, the letter stands at 8 and the text begins at 10.
    // The end is searched from q1 + 3 because a Q text may begin with "=", as in "?q?=C3", whose
    // "?=" would pass for the end.
    bool shaped = q1 != std::string::npos && q1 + 2 < in.size() && in[q1 + 2] == '?' &&
                  std::string_view("bBqQ").find(in[q1 + 1]) != std::string_view::npos;
    size_t end = shaped ? in.find("?=", q1 + 3) : std::string::npos;
    if (end == std::string::npos) {
      // Only the "=?" is passed over, so a true word later in the text is still found.
      out.append(gap).append("=?");
      i = start + 2;
      afterWord = false;
      continue;
    }
    // Blanks inside a word are what folding in the middle of it left.
    std::string word = in.substr(start, q1 + 3 - start);
    for (size_t k = q1 + 3; k < end; k++)
      if (in[k] != ' ' && in[k] != '\t') word.push_back(in[k]);
    word += "?=";
    auto decoded = rm::DecodeWords(word, anyCharset);
    // A word that comes back unchanged counts as not decoded; it is then copied from in, inner
    // blanks included.
    if (decoded && *decoded != word) {
      // Blanks between two decoded words are dropped, so "=?utf-8?q?a?= =?utf-8?q?b?=" gives "ab";
      // a gap beside plain text or an undecoded word is kept.
      if (!(afterWord && onlyBlanks(gap))) out.append(gap);
      out += *decoded;
      afterWord = true;
    } else {
      out.append(gap).append(std::string_view(in).substr(start, end + 2 - start));
      afterWord = false;
    }
    i = end + 2;
  }
  if (i < in.size()) out.append(std::string_view(in).substr(i));
  return out;
}

std::vector<HeaderItem> GetPartHeaderItems(const common::Context&,
                                           types::ImapMessageHeaderFields& fields) {
  std::vector<HeaderItem> items;
  while (fields.Next()) {
    auto raw = fields.Raw();
    if (!raw) continue;
    size_t colon = raw->find(':');
    if (colon == std::string::npos) continue;
    HeaderItem item;
    // The first colon splits the field, so later ones stay in the value.
    item.Name = std::string(util::TrimSpace(std::string_view(*raw).substr(0, colon)));
    item.RawValue =
        common::helpers::StringCrlf(util::TrimSpace(std::string_view(*raw).substr(colon + 1)));
    if (isTextField(item.Name)) {
      std::string text = DecodeWordsTolerant(item.RawValue);
      util::mailnet::Utf8Text res = util::mailnet::ToUtf8(text);
      // The error is only logged: the field still gets its item, with the text the conversion
      // returned.
      if (res.err)
        journal::Debug(fmt::format("get encoding: {}. Detected charset: {}, text: {}",
                                   res.err.Text(), res.charset, text));
      item.Decoded = std::move(res.text);
    } else {
      item.Decoded = item.RawValue;
    }
    items.push_back(std::move(item));
  }
  return items;
}

PartsHeaders GetPartsHeaders(const common::Context& ctx, types::ImapMessage& msg) {
  PartsHeaders out;
  SectionPath path;
  visit(ctx, msg, path, 0, out);
  return out;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::imap_tools
