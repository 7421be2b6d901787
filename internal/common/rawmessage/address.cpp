/*
 * Parses address headers into name and address pairs, writes such pairs back in header form, and
 * repairs loosely written address texts. The parser keeps one view of the text still to be read,
 * and its methods cut what they accept from the front, so their order of calls is the grammar. An
 * address is read as a bare mailbox, then, from the same position, as a phrase followed by an
 * angle address or a group, whose members go through the same method with groups turned off. The
 * repair functions do not use the parser: they look just for quotes, commas, angle brackets and an
 * at sign, and so accept text that the parser rejects.
 */
#include "internal/common/rawmessage/address.h"

#include <fmt/format.h>

#include "internal/common/rawmessage/rfc2047.h"
#include "internal/common/util/text.h"

namespace orvo::common::rawmessage {

namespace {

using util::DecodeRune;
using util::GoQuote;
using util::GoQuoteRune;
using util::kRuneError;

// Everything from 0x80 up counts as visible, which lets unencoded UTF-8 through in names, local
// parts and domains.
bool IsVchar(char32_t r) { return (r >= '!' && r <= '~') || r >= 0x80; }
bool IsWSP(char32_t r) { return r == ' ' || r == '\t'; }
bool IsQtext(char32_t r) { return r != '\\' && r != '"' && IsVchar(r); }

// atext; with dot also "."; permissive adds the specials that display-name
// words may hold.
bool IsAtext(char32_t r, bool dot, bool permissive) {
  // The colon, angle brackets and double quote end an atom even in permissive mode, because they
  // begin what may follow a word: a group, an angle address or a quoted word. The comma is
  // permitted there, so "Smith, (J)" reads as the two words "Smith," and "(J)".
  switch (r) {
    case '.':
      return dot;
    case '(':
    case ')':
    case '[':
    case ']':
    case ';':
    case '@':
    case '\\':
    case ',':
      return permissive;
    case '<':
    case '>':
    case '"':
    case ':':
      return false;
  }
  return IsVchar(r);
}

// The width tells a broken byte from a correctly encoded U+FFFD, which decodes to the same rune
// but is three bytes long.
bool IsInvalid(const util::Rune& r) { return r.width == 1 && r.r == kRuneError; }

// Works through one text once. It holds a view and not a copy, so the text must outlive the
// parser.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Address> ParseSingle() {
    auto addrs = ParseAddress(true);
    if (!addrs) return Fail(addrs.error());
    if (!SkipCFWS()) return Fail(NewError("mail: misformatted parenthetical comment"));
    if (!s_.empty()) return Fail(NewError("mail: expected single address, got " + GoQuote(s_)));
    if (addrs->empty()) return Fail(NewError("mail: empty group"));
    if (addrs->size() > 1) return Fail(NewError("mail: group with multiple addresses"));
    return std::move(addrs->front());
  }

  Result<std::vector<Address>> ParseList() {
    std::vector<Address> list;
    for (;;) {
      SkipSpace();
      // A comma promises another address: after "a@b," this call meets empty text and fails with
      // "mail: no address". An empty list fails in the same way.
      auto addrs = ParseAddress(true);
      if (!addrs) return Fail(addrs.error());
      for (auto& a : *addrs) list.push_back(std::move(a));
      if (!SkipCFWS()) return Fail(NewError("mail: misformatted parenthetical comment"));
      if (s_.empty()) break;
      if (!Consume(',')) return Fail(NewError("mail: expected comma"));
    }
    return list;
  }

 private:
  std::string_view s_;

  bool Consume(char c) {
    if (s_.empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  bool Peek(char c) const { return !s_.empty() && s_[0] == c; }

  void SkipSpace() {
    // CR and LF are not skipped, so a header that is still folded does not parse.
    auto n = s_.find_first_not_of(" \t");
    s_.remove_prefix(n == std::string_view::npos ? s_.size() : n);
  }

  Result<std::vector<Address>> ParseAddress(bool handleGroup) {
    SkipSpace();
    if (s_.empty()) return Fail(NewError("mail: no address"));

    // A bare local@domain has the narrower grammar, so it is tried first.
    if (auto addr = ConsumeAddrSpec()) {
      std::string name;
      SkipSpace();
      // Just the first comment after a bare address becomes its name. Further ones are left for
      // the caller's SkipCFWS.
      if (Peek('(')) {
        auto comment = ConsumeDisplayNameComment();
        if (!comment) return Fail(comment.error());
        name = std::move(*comment);
      }
      return std::vector<Address>{{std::move(name), std::move(*addr)}};
    }

    std::string name;
    if (!Peek('<')) {
      auto phrase = ConsumePhrase();
      if (!phrase) return Fail(phrase.error());
      name = std::move(*phrase);
    }
    SkipSpace();
    // Inside a group the colon is left unread, so the '<' expected next is missing and a nested
    // group such as "Team: Inner: a@b;;" is an error.
    if (handleGroup && Consume(':')) return ConsumeGroupList();
    if (!Consume('<')) {
      bool atext = true;
      for (std::string_view rest = name; !rest.empty();) {
        auto r = DecodeRune(rest);
        if (!IsAtext(r.r, true, false)) {
          atext = false;
          break;
        }
        rest.remove_prefix(r.width);
      }
      // "foo.bar" may have meant "foo.bar@domain"; "Full Name" cannot be an
      // address and must have meant "Full Name <...>".
      if (atext) return Fail(NewError("mail: missing '@' or angle-addr"));
      return Fail(NewError("mail: no angle-addr"));
    }
    // From here the brackets leave no other reading, so the error of the address itself is
    // returned. Blanks are skipped after '<' but not before '>'.
    auto addr = ConsumeAddrSpec();
    if (!addr) return Fail(addr.error());
    if (!Consume('>')) return Fail(NewError("mail: unclosed angle-addr"));
    return std::vector<Address>{{std::move(name), std::move(*addr)}};
  }

  Result<std::vector<Address>> ConsumeGroupList() {
    std::vector<Address> group;
    SkipSpace();
    // An empty group is a valid result with no members. ParseSingle turns it into an error, while
    // ParseList simply adds nothing.
    if (Consume(';')) {
      SkipCFWS();
      return group;
    }
    for (;;) {
      SkipSpace();
      auto addrs = ParseAddress(false);
      if (!addrs) return Fail(addrs.error());
      for (auto& a : *addrs) group.push_back(std::move(a));
      if (!SkipCFWS()) return Fail(NewError("mail: misformatted parenthetical comment"));
      if (Consume(';')) {
        SkipCFWS();
        break;
      }
      if (!Consume(',')) return Fail(NewError("mail: expected comma"));
    }
    return group;
  }

  // On failure the position is where it was before.
  Result<std::string> ConsumeAddrSpec() {
    std::string_view orig = s_;
    auto addr = AddrSpec();
    if (!addr) s_ = orig;
    return addr;
  }

  Result<std::string> AddrSpec() {
    SkipSpace();
    if (s_.empty()) return Fail(NewError("mail: no addr-spec"));
    std::string local;
    if (Peek('"')) {
      auto qs = ConsumeQuotedString();
      // A failed quoted string counts as an empty one here.
      if (!qs || qs->empty()) return Fail(NewError("mail: empty quoted string in addr-spec"));
      local = std::move(*qs);
    } else {
      // No blanks are skipped between the local part and '@', so "<a @b>" fails, although blanks
      // after the '@' are accepted.
      auto atom = ConsumeAtom(true, false);
      if (!atom) return Fail(atom.error());
      local = std::move(*atom);
    }
    if (!Consume('@')) return Fail(NewError("mail: missing @ in addr-spec"));
    SkipSpace();
    if (s_.empty()) return Fail(NewError("mail: no domain in addr-spec"));
    // Domain literals are not accepted.
    auto domain = ConsumeAtom(true, false);
    if (!domain) return Fail(domain.error());
    return local + "@" + *domain;
  }

  Result<std::string> ConsumeAtom(bool dot, bool permissive) {
    std::size_t i = 0;
    // Stops at the first character that is not atext and leaves it for the caller. A broken byte
    // is an error instead of an end, since cutting the atom there would hide it.
    while (i < s_.size()) {
      auto r = DecodeRune(s_.substr(i));
      if (IsInvalid(r)) return Fail(NewError("mail: invalid utf-8 in address: " + GoQuote(s_)));
      if (!IsAtext(r.r, dot, permissive)) break;
      i += r.width;
    }
    if (i == 0) return Fail(NewError("mail: invalid string"));
    std::string atom(s_.substr(0, i));
    s_.remove_prefix(i);
    // Display-name words may hold dots anywhere, as in "J. Smith". The dot rules are for local
    // parts and domains, and are checked after the text is consumed, so a caller that wants to try
    // another reading must restore the position.
    if (!permissive) {
      if (atom.front() == '.') return Fail(NewError("mail: leading dot in atom"));
      if (atom.find("..") != std::string::npos) return Fail(NewError("mail: double dot in atom"));
      if (atom.back() == '.') return Fail(NewError("mail: trailing dot in atom"));
    }
    return atom;
  }

  // At the opening double quote.
  Result<std::string> ConsumeQuotedString() {
    // Starts behind the opening quote and moves s_ only once the closing one is found, so the
    // errors that quote s_ show the text from the opening quote on.
    std::size_t i = 1;
    std::string out;
    bool escaped = false;
    for (;;) {
      if (i >= s_.size()) return Fail(NewError("mail: unclosed quoted-string"));
      auto r = DecodeRune(s_.substr(i));
      if (IsInvalid(r))
        return Fail(NewError("mail: invalid utf-8 in quoted-string: " + GoQuote(s_)));
      // The backslash itself is not stored, and the character behind it is taken literally: "a\"b"
      // in quotes gives a"b. Control characters other than tab stay forbidden even when escaped.
      if (escaped) {
        if (!IsVchar(r.r) && !IsWSP(r.r))
          return Fail(NewError("mail: bad character in quoted-string: " + GoQuoteRune(r.r)));
        out.append(s_.substr(i, r.width));
        escaped = false;
      } else if (IsQtext(r.r) || IsWSP(r.r)) {
        out.append(s_.substr(i, r.width));
      } else if (r.r == '"') {
        break;
      } else if (r.r == '\\') {
        escaped = true;
      } else {
        return Fail(NewError("mail: bad character in quoted-string: " + GoQuoteRune(r.r)));
      }
      i += r.width;
    }
    s_.remove_prefix(i + 1);
    return out;
  }

  // Collects words until one cannot be read. That is also the normal end: in "John <a@b>" the
  // second ConsumeAtom fails at '<'. The error therefore counts only if no word was read at all.
  Result<std::string> ConsumePhrase() {
    std::vector<std::string> words;
    bool prevEncoded = false;
    orvo::Error err;
    for (;;) {
      SkipSpace();
      if (s_.empty()) break;
      std::string word;
      bool encoded = false;
      if (Peek('"')) {
        auto qs = ConsumeQuotedString();
        if (!qs) {
          err = qs.error();
          break;
        }
        word = std::move(*qs);
      } else {
        auto atom = ConsumeAtom(true, true);
        if (!atom) {
          err = atom.error();
          break;
        }
        word = DecodeRFC2047(*atom);
        // A word counts as encoded if decoding changed it.
        encoded = word != *atom;
      }
      // Blanks between two neighbouring encoded words only separate them and are dropped, so
      // "=?utf-8?q?J=C3=BC?= =?utf-8?q?rgen?=" gives "Jürgen". A plain word between them keeps its
      // blanks.
      if (prevEncoded && encoded)
        words.back() += word;
      else
        words.push_back(std::move(word));
      prevEncoded = encoded;
    }
    if (words.empty()) {
      if (!err) return Fail(NewError("mail: missing word in phrase: mail: no address"));
      return Fail(NewError("mail: missing word in phrase: " + err.Text()));
    }
    std::string phrase;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i) phrase += ' ';
      phrase += words[i];
    }
    return phrase;
  }

  // After "(": the text of the comment and whether it was closed.
  std::pair<std::string, bool> ConsumeComment() {
    int depth = 1;
    std::string comment;
    while (!s_.empty() && depth > 0) {
      // Drops the backslash and skips the depth checks for the character behind it, so "a\)b)"
      // gives "a)b" and ends at the last parenthesis.
      if (s_[0] == '\\' && s_.size() > 1)
        s_.remove_prefix(1);
      else if (s_[0] == '(')
        ++depth;
      else if (s_[0] == ')')
        --depth;
      // Inner parentheses stay in the text and the closing outer one does not: "(a (b) c)" gives
      // "a (b) c".
      if (depth > 0) comment += s_[0];
      s_.remove_prefix(1);
    }
    return {std::move(comment), depth == 0};
  }

  // The old form "local@domain (Display Name)".
  Result<std::string> ConsumeDisplayNameComment() {
    Consume('(');
    auto [comment, ok] = ConsumeComment();
    if (!ok) return Fail(NewError("mail: misformatted parenthetical comment"));
    std::string name;
    std::string_view rest = comment;
    for (;;) {
      // Splitting at blanks and joining with one space shortens runs, so "John   Smith" becomes
      // "John Smith". The pieces are decoded one at a time, because an encoded word holds no
      // blanks.
      auto b = rest.find_first_not_of(" \t");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      auto e = rest.find_first_of(" \t");
      auto piece = rest.substr(0, e);
      if (!name.empty()) name += ' ';
      name += DecodeRFC2047(piece);
      rest.remove_prefix(piece.size());
    }
    return name;
  }

  // False for an unclosed comment.
  bool SkipCFWS() {
    SkipSpace();
    while (Consume('(')) {
      if (!ConsumeComment().second) return false;
      SkipSpace();
    }
    return true;
  }
};

// The text in double quotes, backslash before '"' and '\', control
// characters other than blank and tab dropped.
std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto r = DecodeRune(s);
    if (IsQtext(r.r) || IsWSP(r.r)) {
      util::AppendRune(out, r.r);
    } else if (IsVchar(r.r)) {
      // Only the double quote and the backslash get here: they are visible but not qtext.
      out += '\\';
      util::AppendRune(out, r.r);
    }
    s.remove_prefix(r.width);
  }
  out += '"';
  return out;
}

std::string_view Trim(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  // A kept character was found above, so the search from the end cannot fail.
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

}  // namespace

std::string Address::String() const {
  std::string_view addr = Address;
  // The last '@' is the separator, because a quoted local part may hold one and a parsed domain
  // cannot: "a@b@c" is written as "a@b" in quotes, then @c. Without an '@' the whole text is the
  // local part and the domain is empty.
  auto at = addr.rfind('@');
  std::string_view local = at == std::string_view::npos ? addr : addr.substr(0, at);
  std::string_view domain = at == std::string_view::npos ? "" : addr.substr(at + 1);

  // A dot needs atext on both sides; anything else outside atext needs quotes.
  bool quote = false;
  // In "a..b" the first dot passes, having 'a' before it and text behind it; the second has a dot
  // before it and asks for quotes. Leading and trailing dots do so too.
  for (std::size_t i = 0; i < local.size() && !quote;) {
    auto r = DecodeRune(local.substr(i));
    if (!IsAtext(r.r, false, false) &&
        !(r.r == '.' && i > 0 && local[i - 1] != '.' && i < local.size() - 1))
      quote = true;
    i += r.width;
  }
  // Appended piece by piece: g++ 12 at -O3 sees a false overlap in a
  // literal + temporary chain here (-Wrestrict).
  std::string angle = "<";
  if (quote)
    angle += QuoteString(local);
  else
    angle += local;
  angle += '@';
  angle += domain;
  angle += '>';
  if (Name.empty()) return angle;
  // The display-name encoding: quoted when printable ASCII, encoded words
  // otherwise.
  return EncodeRFC2047(Name) + " " + angle;
}

Result<Address> ParseAddress(std::string_view s) { return Parser(s).ParseSingle(); }

Result<std::vector<Address>> ParseAddressList(std::string_view s) { return Parser(s).ParseList(); }

std::string NormalizeAddress(std::string_view s) {
  // Text without '<' is returned as it is, blanks included, and is not checked for an '@'.
  if (s.find('<') == std::string_view::npos) return std::string(s);
  s = Trim(s, ", ");
  auto lt = s.find('<');
  std::string_view namePart = s.substr(0, lt);
  std::string_view addrPart = s.substr(lt + 1);
  // A second '<' ends the address part, so "Ivan <a@b> <c@d>" keeps a@b.
  addrPart = addrPart.substr(0, addrPart.find('<'));
  if (addrPart.find('@') == std::string_view::npos) return {};

  std::string name(Trim(namePart, "\"'\\ "));
  // Inner quotes become blanks so that they cannot close the quotes put around the name below.
  for (auto& c : name)
    if (c == '"') c = ' ';
  std::string addr(Trim(addrPart, "> "));
  if (name.empty()) return "<" + addr + ">";
  return "\"" + name + "\" <" + addr + ">";
}

std::string NormalizeAddressList(std::string_view s) {
  std::vector<std::string_view> pieces;
  bool quoted = false, escaped = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Commas inside quotes belong to a name and do not split. An escaped quote changes nothing.
    if (c == '"' && !escaped)
      quoted = !quoted;
    else if (c == ',' && !quoted) {
      pieces.push_back(s.substr(start, i - start));
      start = i + 1;
    }
    // A second backslash in a row cancels the first, so in "a\\", b the quote after the pair
    // closes the name and the comma splits.
    escaped = c == '\\' ? !escaped : false;
  }
  if (start < s.size()) pieces.push_back(s.substr(start));

  std::string out;
  for (auto piece : pieces) {
    auto n = NormalizeAddress(piece);
    // Drops pieces that could not be repaired. A piece of blanks is not empty and stays, and
    // pieces keep their leading blank, so "a@x, b@y" comes out with two blanks after the comma.
    if (n.empty()) continue;
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace orvo::common::rawmessage
