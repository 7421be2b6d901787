/*
 * Turns the item list of an IMAP FETCH into a Chain of KW objects, one per item and in the order
 * written. GenChainConstruct checks the prefix, finds the items by regular expression, expands a
 * lone macro and builds each item: plain keywords from a table of constructors, the BODY forms
 * through NewBody. NewBody splits a bracketed section into part path, parameter and header names
 * and picks the section class from a second table. Keywords match in any case and are upper-cased
 * before lookup, so table keys must be upper case. The first bad item ends the parse with an error
 * and no partial chain.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "internal/common/helpers/regex.h"
#include "internal/plugins/mailstorage/pgsql2/fetch/fetch.h"
#include "internal/plugins/mailstorage/pgsql2/fetch/items.h"
#include "internal/plugins/mailstorage/pgsql2/sql/tables.h"

namespace orvo::plugins::mailstorage::pgsql2::fetch {

using common::helpers::Regex;

const orvo::Error errFetchUnknownKW = orvo::NewError("fetch. unknown kw");
const orvo::Error errFetchUnexpectedKWParam = orvo::NewError("fetch. unexpected param");
const orvo::Error errFetchUnknownBodyParam = orvo::NewError("fetch. unknown body param");
const orvo::Error errFetchUnexpectedHeaders = orvo::NewError("fetch. unexpected headers");
const orvo::Error errFetchNoHeaders = orvo::NewError("fetch. no headers");
const orvo::Error errFetchMimeOnlyForPart = orvo::NewError("fetch. mime only for part");

namespace {

// The items anywhere in the list. The bracket text is matched by a single
// possessive run (not a repeated group), which takes the same text without
// the backtracking that a repeated group costs on an unclosed bracket.
const Regex& fetchQueryRe() {
  // The word boundary after kw picks the right branch: on BODYSTRUCTURE the body branch matches
  // first, fails at the S that follows and gives way to the longer one. It also makes the rfc822
  // branch give back what it took too much, such as the closing parenthesis in "RFC822.SIZE)".
  static const Regex re = Regex::MustCompile(
      R"(\b(?P<kw>(?i:all)|(?i:fast)|(?i:full)|(?i:body)(?i:\.peek)?|(?i:bodystructure)(?i:\.peek)?)"
      R"(|(?i:envelope)|(?i:flags)|(?i:internaldate)|(?i:rfc822\S*)|(?i:uid))\b)"
      R"((?P<arguments>\[(?P<bodyargs>[^\]]*+)\](?:<(?P<set>\d+\.\d+)>)?)?)");
  return re;
}

// A section text as a whole.
const Regex& fetchBodyArgsRe() {
  // Splits "1.2.HEADER.FIELDS (From To)" into part_num "1.2." with its trailing dot, param
  // "HEADER.FIELDS" and headers "From To". Exactly one blank must stand before the parenthesis.
  static const Regex re = Regex::MustCompile(
      R"(^(?P<part_num>(?:\d+\.)+)?\b(?P<param>(?i:header)(?:\.(?i:fields)(?i:\.not)?)?)"
      R"(|(?i:text)|(?i:mime))\b(?:\s\((?P<headers>[^\)]+)\))?$)");
  return re;
}

const Regex& fetchBodyPartnumRe() {
  // Digits and dots alone, such as 1.2, name a part; 1.2.TEXT does not match and is read as a
  // section text.
  static const Regex re = Regex::MustCompile(R"(^(?P<partnum>[\d.]+)$)");
  return re;
}

// The expansions carry parentheses because GenChainConstruct applies its rule for lists of several
// items to them as well.
const std::map<std::string, std::string, std::less<>>& fetchCommMacros() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"ALL", "(FLAGS INTERNALDATE RFC822.SIZE ENVELOPE)"},
      {"FAST", "(FLAGS INTERNALDATE RFC822.SIZE)"},
      {"FULL", "(FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY)"},
  };
  return m;
}

using KwCtor = std::function<std::unique_ptr<KW>(const std::string& prefix)>;

const std::map<std::string, KwCtor, std::less<>>& fetchKwMap() {
  // BODY and BODY.PEEK are absent because KwCtor has no room for their bracket arguments;
  // IsValidKW accepts them by name.
  static const std::map<std::string, KwCtor, std::less<>> m = {
      {"BODYSTRUCTURE",
       [](const std::string& p) { return std::make_unique<fetchKWBodystructure>(p, false); }},
      {"BODYSTRUCTURE.PEEK",
       [](const std::string& p) { return std::make_unique<fetchKWBodystructure>(p, true); }},
      {"ENVELOPE", [](const std::string& p) { return std::make_unique<fetchKWEnvelope>(p); }},
      {"FLAGS", [](const std::string& p) { return std::make_unique<fetchKWFlags>(p); }},
      {"INTERNALDATE", [](const std::string&) { return std::make_unique<fetchKWInternaldate>(); }},
      {"RFC822", [](const std::string& p) { return std::make_unique<fetchKWRfc822>(p); }},
      {"RFC822.HEADER",
       [](const std::string& p) { return std::make_unique<fetchKWRfc822Header>(p); }},
      {"RFC822.SIZE", [](const std::string&) { return std::make_unique<fetchKWRfc822Size>(); }},
      {"RFC822.TEXT", [](const std::string& p) { return std::make_unique<fetchKWRfc822Text>(p); }},
      {"UID", [](const std::string&) { return std::make_unique<fetchKWUid>(); }},
  };
  return m;
}

bool IsValidKW(const std::string& kw) {
  return kw == "BODY" || kw == "BODY.PEEK" || fetchKwMap().count(kw) > 0;
}

using Section = std::unique_ptr<KW>;
using SectionCtor = std::function<orvo::Result<Section>(
    std::vector<std::int64_t> partN, std::int64_t start, std::int64_t len,
    std::vector<std::string> headers, const std::string& prefix)>;

struct SectionKind {
  // True makes a header list mandatory, false forbids one; NewBody checks this before it calls
  // make.
  bool wantsHeaders;
  SectionCtor make;
};

const std::map<std::string, SectionKind, std::less<>>& fetchBodyParamsMap() {
  static const std::map<std::string, SectionKind, std::less<>> m = {
      {"HEADER",
       {false,
        [](auto p, auto s, auto l, auto, const std::string& pre) -> orvo::Result<Section> {
          return std::make_unique<fetchKWHeader>(std::move(p), s, l, pre);
        }}},
      {"HEADER.FIELDS",
       {true,
        [](auto p, auto s, auto l, auto h, const std::string& pre) -> orvo::Result<Section> {
          return std::make_unique<fetchKWHeaderFields>(std::move(p), s, l, std::move(h), pre,
                                                       false);
        }}},
      {"HEADER.FIELDS.NOT",
       {true,
        [](auto p, auto s, auto l, auto h, const std::string& pre) -> orvo::Result<Section> {
          return std::make_unique<fetchKWHeaderFields>(std::move(p), s, l, std::move(h), pre, true);
        }}},
      {"MIME",
       {false,
        [](auto p, auto, auto, auto, const std::string& pre) -> orvo::Result<Section> {
          // BODY[MIME] names no part and fails here, BODY[2.MIME] passes. Start and length are not
          // handed to fetchKWMime; they stay on the enclosing fetchKWBody.
          if (p.empty()) return orvo::Fail(errFetchMimeOnlyForPart);
          return std::make_unique<fetchKWMime>(std::move(p), pre);
        }}},
      {"TEXT",
       {false,
        [](auto p, auto s, auto l, auto, const std::string& pre) -> orvo::Result<Section> {
          return std::make_unique<fetchKWText>(std::move(p), s, l, pre);
        }}},
  };
  return m;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which bytes above 127 have where char is signed,
  // hence the cast.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A run of digits; beyond the signed 64-bit range, the largest value.
std::int64_t Decimal(std::string_view digits) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  // Empty text, or a tail that is not a digit, gives 0 and no error.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return v;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Shared by both BODY constructors. A null return means that err holds the reason.
std::unique_ptr<fetchKWBody> NewBody(const std::string& prefix, std::string_view section,
                                     std::string_view partial, std::string_view partNum,
                                     bool structure, orvo::Error& err) {
  auto body = std::make_unique<fetchKWBody>();
  body->prefix = prefix;
  if (!partial.empty()) {
    auto dot = partial.find('.');
    // A partial of 10.20 gives setStart 10 and setLen 20. Both must be set before the section is
    // built below, which gets the same window.
    body->setStart = Decimal(partial.substr(0, dot));
    body->setLen = dot == std::string_view::npos ? 0 : Decimal(partial.substr(dot + 1));
  }
  // On for content, off for a structure request; newFetchKWBodyPeek clears it afterwards.
  body->setSeen = !structure;
  if (!section.empty()) {
    auto g = common::helpers::ReGroupsToMap(fetchBodyArgsRe(), section);
    if (g.empty()) {
      err = errFetchUnknownBodyParam;
      return nullptr;
    }
    auto kind = fetchBodyParamsMap().find(Upper(g["param"]));
    // The pattern lets through just the five keys of the table, so this holds only if one is
    // changed without the other.
    if (kind == fetchBodyParamsMap().end()) {
      err = errFetchUnknownBodyParam;
      return nullptr;
    }
    auto path = partNToIntSlice(g["part_num"]);
    std::vector<std::string> names;
    const std::string& headers = g["headers"];
    if (!kind->second.wantsHeaders) {
      if (!headers.empty()) {
        err = errFetchUnexpectedHeaders;
        return nullptr;
      }
    } else {
      if (headers.empty()) {
        err = errFetchNoHeaders;
        return nullptr;
      }
      std::string_view h = headers;
      while (!h.empty() && IsBlank(h.front())) h.remove_prefix(1);
      while (!h.empty() && IsBlank(h.back())) h.remove_suffix(1);
      // Names are split at single spaces: "From To Cc" gives three. Blanks at the ends are cut
      // first, as a leading or trailing space would add an empty name.
      for (;;) {
        auto sp = h.find(' ');
        names.emplace_back(h.substr(0, sp));
        if (sp == std::string_view::npos) break;
        h.remove_prefix(sp + 1);
      }
    }
    auto sec =
        kind->second.make(std::move(path), body->setStart, body->setLen, std::move(names), prefix);
    if (!sec) {
      err = sec.error();
      return nullptr;
    }
    body->section = std::move(*sec);
  }
  body->partnum = partNToIntSlice(partNum);
  body->structure = structure;
  return body;
}

}  // namespace

orvo::Result<std::unique_ptr<KW>> newFetchKWBody(const std::string& prefix,
                                                 std::string_view section, std::string_view partial,
                                                 std::string_view partNum, bool structure) {
  orvo::Error err;
  auto body = NewBody(prefix, section, partial, partNum, structure, err);
  if (!body) return orvo::Fail(err);
  return std::unique_ptr<KW>(std::move(body));
}

orvo::Result<std::unique_ptr<KW>> newFetchKWBodyPeek(const std::string& prefix,
                                                     std::string_view section,
                                                     std::string_view partial,
                                                     std::string_view partNum, bool structure) {
  orvo::Error err;
  auto body = NewBody(prefix, section, partial, partNum, structure, err);
  if (!body) return orvo::Fail(err);
  // Set after NewBody, which switches setSeen on for content items.
  body->setSeen = false;
  body->peek = true;
  return std::unique_ptr<KW>(std::move(body));
}

orvo::Result<Chain> GenChainConstruct(std::string_view query, const std::string& prefix) {
  // Only a prefix that names a mailbox's tables reaches a statement.
  if (auto t = sql::MboxTables(prefix); !t) return orvo::Fail(t.error());
  std::string text(query);
  auto matches = common::helpers::ReGroupsToMapMultiple(fetchQueryRe(), text);
  // A macro counts only as the sole item: ALL becomes four items, but in "(ALL UID)" it stays ALL
  // and IsValidKW rejects it.
  if (matches.size() == 1) {
    auto macro = fetchCommMacros().find(Upper(matches[0]["kw"]));
    if (macro != fetchCommMacros().end()) {
      text = macro->second;
      matches = common::helpers::ReGroupsToMapMultiple(fetchQueryRe(), text);
    }
  }
  // "FLAGS UID" fails here and "(FLAGS UID)" passes; a single item needs no parentheses.
  if (matches.size() > 1 && (text.empty() || text.front() != '(' || text.back() != ')'))
    return orvo::Fail(errFetchUnknownKW);
  Chain chain;
  for (auto& m : matches) {
    std::string kw = Upper(m["kw"]);
    if (!IsValidKW(kw)) return orvo::Fail(errFetchUnknownKW);
    if (kw != "BODY" && kw != "BODY.PEEK") {
      if (!m["bodyargs"].empty() || !m["set"].empty()) return orvo::Fail(errFetchUnexpectedKWParam);
      // IsValidKW has passed and both BODY forms are excluded, so find cannot miss.
      chain.push_back(fetchKwMap().find(kw)->second(prefix));
      continue;
    }
    auto make = kw == "BODY" ? newFetchKWBody : newFetchKWBodyPeek;
    orvo::Result<std::unique_ptr<KW>> item;
    const std::string& args = m["bodyargs"];
    // BODY without a bracket asks for the structure, BODY[1.2] for a part by number. BODY[] and
    // BODY[1.2.TEXT] take the last branch, the former with no section, so that NewBody builds
    // none.
    if (m["arguments"].empty())
      item = make(prefix, "", "", "", true);
    else if (!args.empty() && fetchBodyPartnumRe().MatchString(args))
      item = make(prefix, "", m["set"], args, false);
    else
      item = make(prefix, args, m["set"], "", false);
    if (!item) return orvo::Fail(item.error());
    chain.push_back(std::move(*item));
  }
  // Text without a single known keyword gives no matches and must not pass as an empty chain.
  if (chain.empty()) return orvo::Fail(errFetchUnknownKW);
  return chain;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::fetch
