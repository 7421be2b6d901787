/*
 * Checks the arguments of IMAP commands and turns their tokens into named parameters. CmdCaps ties
 * each lower-case command word to its handler and to whether UID may stand before it, and ValidCmd
 * finds the word of a raw line in that table. A handler gets its own copy of the command with the
 * tokens already split, and returns it with Params filled, or an empty optional when the arguments
 * do not fit. A refusal therefore leaves the caller's command without half-set parameters.
 */
#include "internal/engines/mail/parsers/imap_parser/imap_parser.h"

#include "internal/common/util/text.h"
#include "internal/engines/mail/parsers/parser_tools/parser_tools.h"

namespace orvo::engines::mail::parsers::imap_parser {

namespace util = common::util;
namespace tools = parsers::parser_tools;

namespace {

using Out = std::optional<ImapCmdParams>;

// The token values joined by one space, literals that hold a space in
// double quotes.
std::string JoinQuoted(const std::vector<Token>& tokens, size_t from) {
  std::string out;
  for (size_t i = from; i < tokens.size(); ++i) {
    if (i > from) out += ' ';
    const Token& t = tokens[i];
    // A literal has lost its delimiters, so without quotes its words could not be told from
    // separate tokens: subject and the literal a b become subject "a b".
    if (t.IsLiteral && t.Value.find(' ') != std::string::npos)
      out += "\"" + t.Value + "\"";
    else
      out += t.Value;
  }
  return out;
}

// The length test keeps a lone quote from serving as both ends, and lets callers cut out size - 2
// characters without wrapping below zero.
bool Enclosed(std::string_view s, char open, char close) {
  return s.size() >= 2 && s.front() == open && s.back() == close;
}

// The value carries its own trailing space, and the key stays absent for a command without UID.
void SetUid(ImapCmdParams& p) {
  if (p.Uid) p.Params["uid"] = "uid ";
}

// Tests the joined text rather than the token count, so a single empty token still passes as no
// arguments.
Out processNoParams(ImapCmdParams p) {
  std::string joined;
  for (size_t i = 0; i < p.Tokens.size(); ++i) joined += (i ? " " : "") + p.Tokens[i].Value;
  if (!joined.empty()) return {};
  return p;
}

// Only the count is checked here; the name goes on exactly as the token holds it.
Out processMboxName(ImapCmdParams p) {
  if (p.Tokens.size() != 1) return {};
  p.Params["mbname"] = p.Tokens[0].Value;
  return p;
}

Out processLOGIN(ImapCmdParams p) {
  if (p.Tokens.size() != 2) return {};
  p.Params["user"] = p.Tokens[0].Value;
  p.Params["passwd"] = p.Tokens[1].Value;
  return p;
}

Out processRENAME(ImapCmdParams p) {
  if (p.Tokens.size() != 2) return {};
  p.Params["oldname"] = p.Tokens[0].Value;
  p.Params["newname"] = p.Tokens[1].Value;
  return p;
}

Out processLIST(ImapCmdParams p) {
  if (p.Tokens.size() != 2) return {};
  p.Params["base"] = p.Tokens[0].Value;
  p.Params["f"] = p.Tokens[1].Value;
  return p;
}

// The second token is optional, and creds is set only when it came, so a missing one differs from
// an empty one.
Out processAUTHENTICATE(ImapCmdParams p) {
  if (p.Tokens.empty() || p.Tokens.size() > 2) return {};
  p.Params["mech"] = p.Tokens[0].Value;
  if (p.Tokens.size() == 2) p.Params["creds"] = p.Tokens[1].Value;
  return p;
}

// The trimmed view serves only to refuse a root of nothing but spaces and quotes. The parameter
// keeps the token untrimmed.
Out processGETQUOTA(ImapCmdParams p) {
  if (p.Tokens.size() != 1) return {};
  std::string_view v = p.Tokens[0].Value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '"')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '"')) v.remove_suffix(1);
  if (v.empty()) return {};
  p.Params["quotaroot"] = p.Tokens[0].Value;
  return p;
}

// The item list must be in parentheses and hold more than spaces: (MESSAGES UIDNEXT) is passed on
// as MESSAGES UIDNEXT, while ( ) is refused.
Out processSTATUS(ImapCmdParams p) {
  if (p.Tokens.size() != 2) return {};
  const std::string& items = p.Tokens[1].Value;
  if (!Enclosed(items, '(', ')')) return {};
  std::string inside = items.substr(1, items.size() - 2);
  if (util::TrimSpace(inside).empty()) return {};
  p.Params["mbname"] = p.Tokens[0].Value;
  p.Params["elements"] = inside;
  return p;
}

Out processCOPY(ImapCmdParams p) {
  if (p.Tokens.size() != 2 || !isMsgSet(p.Tokens[0].Value)) return {};
  SetUid(p);
  p.Params["msg_set"] = p.Tokens[0].Value;
  p.Params["mbname"] = p.Tokens[1].Value;
  return p;
}

// Everything after the message set is joined again, so the query may arrive as one token or
// several.
Out processFETCH(ImapCmdParams p) {
  if (p.Tokens.size() < 2 || !isMsgSet(p.Tokens[0].Value)) return {};
  std::string query(util::TrimSpace(JoinQuoted(p.Tokens, 1)));
  if (query.empty()) return {};
  SetUid(p);
  p.Params["msg_set"] = p.Tokens[0].Value;
  p.Params["query"] = query;
  return p;
}

Out processSEARCH(ImapCmdParams p) {
  if (p.Tokens.empty()) return {};
  size_t from = 0;
  if (util::ToLower(p.Tokens[0].Value) == "charset") {
    // A charset needs its name and at least one search key after it: charset utf-8 all leaves all
    // as the query, charset utf-8 alone is refused.
    if (p.Tokens.size() < 3) return {};
    p.Params["charset"] = p.Tokens[1].Value;
    from = 2;
  }
  SetUid(p);
  p.Params["query"] = JoinQuoted(p.Tokens, from);
  return p;
}

// Splits the sign from the item name: +FLAGS.SILENT gives op + and data_part FLAGS.SILENT in the
// case it was sent. Without a sign op is empty.
Out processSTORE(ImapCmdParams p) {
  if (p.Tokens.size() != 3 || !isMsgSet(p.Tokens[0].Value)) return {};
  std::string item = p.Tokens[1].Value;
  std::string op;
  if (!item.empty() && (item[0] == '-' || item[0] == '+')) {
    op = item.substr(0, 1);
    item.erase(0, 1);
  }
  if (item.empty()) return {};
  std::string lower = util::ToLower(item);
  if (lower != "flags" && lower != "flags.silent") return {};
  std::string flags = p.Tokens[2].Value;
  // Parentheses around the flags are optional, and () passes as an empty flag list.
  if (Enclosed(flags, '(', ')')) flags = flags.substr(1, flags.size() - 2);
  SetUid(p);
  p.Params["msg_set"] = p.Tokens[0].Value;
  p.Params["op"] = op;
  p.Params["data_part"] = item;
  p.Params["flags"] = flags;
  return p;
}

// Flags and date are both optional and are known by their delimiters, so the tokens must still
// carry their parentheses and quotes here. With name, flags and message but no date, next stays at
// 2 and that token becomes the data.
Out processAPPEND(ImapCmdParams p) {
  if (p.Tokens.size() < 2) return {};
  p.Params["mbname"] = p.Tokens[0].Value;
  size_t next = 1;
  if (Enclosed(p.Tokens[1].Value, '(', ')')) {
    const std::string& f = p.Tokens[1].Value;
    p.Params["flags"] = f.substr(1, f.size() - 2);
    next = 2;
  }
  if (next < p.Tokens.size() && Enclosed(p.Tokens[next].Value, '"', '"')) {
    const std::string& d = p.Tokens[next].Value;
    std::string inside = d.substr(1, d.size() - 2);
    // A quoted date of only spaces is an error, not the same as leaving the date out.
    if (util::TrimSpace(inside).empty()) return {};
    p.Params["date"] = inside;
    ++next;
  }
  // The options may have used up the tokens; a command without a message is refused.
  if (next >= p.Tokens.size()) return {};
  p.Data = p.Tokens[next].Value;
  return p;
}

// The most pairs of an ID list, and the longest field and value.
constexpr size_t kIdPairs = 30;
constexpr size_t kIdFieldLen = 30;
// Both lengths are in bytes and leave out the enclosing quotes.
constexpr size_t kIdValueLen = 1024;

// Whether the inside of an ID list is pairs of a quoted field and a quoted
// or NIL value within the bounds above. The tokenizer has taken the escapes
// out of the quoted strings already, so a string ends at a quote before a
// space or the end.
bool ValidIdPairs(std::string_view inside) {
  std::vector<std::string_view> items;
  for (size_t at = 0; at < inside.size();) {
    if (inside[at] == ' ') {
      ++at;
      continue;
    }
    size_t end = 0;
    if (inside[at] == '"') {
      end = at + 1;
      // A quote followed by anything but a space belongs to the string, so "a"b" is one item.
      while (end < inside.size() &&
             !(inside[end] == '"' && (end + 1 == inside.size() || inside[end + 1] == ' ')))
        ++end;
      if (end == inside.size()) return false;
      ++end;
    } else {
      // A bare word ends at the next space; the min turns a failed search into the end of the
      // text.
      end = std::min(inside.find(' ', at), inside.size());
    }
    items.push_back(inside.substr(at, end - at));
    at = end;
  }
  // An empty list has zero items and passes.
  if (items.size() % 2 != 0 || items.size() / 2 > kIdPairs) return false;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string_view item = items[i];
    bool value = i % 2 == 1;
    if (value && util::ToLower(item) == "nil") continue;
    // NIL was let through above for values only, so a bare word as a field fails here. Enclosed
    // must come first, since it guarantees the two characters that are subtracted.
    if (!Enclosed(item, '"', '"') || item.size() - 2 > (value ? kIdValueLen : kIdFieldLen))
      return false;
  }
  return true;
}

// The list is checked after joining, so it may span several tokens. The parameter keeps its
// parentheses.
Out processID(ImapCmdParams p) {
  std::string joined = JoinQuoted(p.Tokens, 0);
  if (util::ToLower(joined) != "nil" &&
      (!Enclosed(joined, '(', ')') ||
       !ValidIdPairs(std::string_view(joined).substr(1, joined.size() - 2))))
    return {};
  p.Params["params"] = joined;
  return p;
}

}  // namespace

// Looks at the characters only, not at their arrangement: 1:*,5 passes, but whoever uses the set
// must still parse its ranges.
bool isMsgSet(std::string_view s) {
  if (s.empty()) return false;
  for (std::string_view rest = s; !rest.empty();) {
    util::Rune ru = util::DecodeRune(rest);
    rest.remove_prefix(static_cast<size_t>(ru.width));
    if (ru.r == ':' || ru.r == ',' || ru.r == '*') continue;
    if (ru.r == util::kRuneError || !tools::IsDecimalDigit(ru.r)) return false;
  }
  return true;
}

// Built once, on the first call, and shared by reference afterwards. The transparent comparator
// allows lookups by string_view.
const std::map<std::string, ImapCmd, std::less<>>& CmdCaps() {
  static const std::map<std::string, ImapCmd, std::less<>> caps = [] {
    std::map<std::string, ImapCmd, std::less<>> m;
    // Names must be added in lower case, because ValidCmd lowers the word before looking it up.
    auto add = [&](std::string name, int argNum, bool canUID, Parser p) {
      m.emplace(name, ImapCmd{name, argNum, canUID, std::move(p)});
    };
    add("id", 0, false, processID);
    add("capability", 0, false, processNoParams);
    add("noop", 0, false, processNoParams);
    add("logout", 0, false, processNoParams);
    add("authenticate", 0, false, processAUTHENTICATE);
    add("login", 2, false, processLOGIN);
    add("starttls", 0, false, processNoParams);
    add("select", 1, false, processMboxName);
    add("examine", 1, false, processMboxName);
    add("create", 1, false, processMboxName);
    add("delete", 1, false, processMboxName);
    add("rename", 2, false, processRENAME);
    add("subscribe", 1, false, processMboxName);
    add("unsubscribe", 1, false, processMboxName);
    add("list", 2, false, processLIST);
    add("lsub", 2, false, processLIST);
    add("status", 2, false, processSTATUS);
    // The number here and the handler's own test are separate: processAPPEND also accepts two
    // tokens, a name and the message.
    add("append", 3, false, processAPPEND);
    add("check", 0, false, processNoParams);
    add("close", 0, false, processNoParams);
    add("expunge", 0, false, processNoParams);
    add("search", -1, true, processSEARCH);
    add("fetch", 2, true, processFETCH);
    add("store", 3, true, processSTORE);
    add("copy", 2, true, processCOPY);
    add("getquota", 1, false, processGETQUOTA);
    add("getquotaroot", 1, false, processMboxName);
    add("namespace", 0, false, processNoParams);
    return m;
  }();
  return caps;
}

// Gives the lower-case command word, or an empty string for a line without a known one. a1 UID
// FETCH yields fetch, while a1 UID NOOP yields nothing because noop does not allow UID. The result
// does not tell whether UID was there.
std::string ValidCmd(std::string_view line) {
  auto tokens = tools::ImapTokenSplitter(line, 3);
  if (tokens.size() < 2) return {};
  std::string word = util::ToLower(tokens[1]);
  bool uid = false;
  if (word == "uid") {
    if (tokens.size() < 3) return {};
    word = util::ToLower(tokens[2]);
    uid = true;
  }
  auto it = CmdCaps().find(word);
  if (it == CmdCaps().end() || (uid && !it->second.CanUID)) return {};
  return word;
}

}  // namespace orvo::engines::mail::parsers::imap_parser
