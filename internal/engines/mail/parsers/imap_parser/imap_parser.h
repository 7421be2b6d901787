// The IMAP commands this server knows, with their argument counts, whether
// the UID prefix is allowed, and the parsers that check the shape of their
// arguments and file the raw tokens under fixed names. Nothing is unquoted,
// decoded or looked up here: the command handlers do that.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::engines::mail::parsers::imap_parser {

// One argument as the client sent it: a token as the tokenizer gave it
// (quotes kept), or the bytes of a literal.
struct Token {
  std::string Value;
  bool IsLiteral = false;
};

// One parsed command, from the command-line reader to its handler.
struct ImapCmdParams {
  std::string Cmd;  // lower case; "fetch" for UID FETCH
  bool Uid = false;
  int ArgNum = 0;
  // "tag" always; the other names per command.
  std::map<std::string, std::string> Params;
  // APPEND: the message bytes.
  std::any Data;
  // The arguments after the tag, "UID" and the command word.
  std::vector<Token> Tokens;
};

using Parser = std::function<std::optional<ImapCmdParams>(ImapCmdParams)>;

struct ImapCmd {
  std::string Cmd;
  int ArgNum = 0;  // -1: any number
  bool CanUID = false;
  Parser Process;
};

// The table, by lower-case command name.
const std::map<std::string, ImapCmd, std::less<>>& CmdCaps();

// The lower-case command name when the line names a known command in an
// allowed form (the UID prefix only where the command takes it), else "".
std::string ValidCmd(std::string_view line);

// Whether the text is not empty and made only of decimal digits and the
// message-set symbols ':' ',' '*'.
bool isMsgSet(std::string_view s);

}  // namespace orvo::engines::mail::parsers::imap_parser
