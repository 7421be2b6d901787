// Splitting one SMTP command line into its verb and the parameter text. The
// SMTP session keys its handlers by the verb and treats a line without a
// known verb as a syntax error; the parameters are not checked here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvo::engines::mail::parsers {

struct SmtpCmdParams {
  std::string Cmd;     // the verb's lower-case name
  std::string Params;  // the rest of the line
};

// The verb of the line (quit, rset, ehlo, helo, mail for MAIL FROM:, rcpt
// for RCPT TO:, data, noop, auth, starttls) in any letter case, with runs
// of white space made one space; none for a blank line or another verb.
std::optional<SmtpCmdParams> SmtpInput(std::string_view line);

// The parameters of MAIL FROM: the address, its first word, and the message
// size the client declares with SIZE=, -1 without one. A declaration too
// large for the number type counts as the largest size.
struct MailParams {
  std::string_view Address;
  int64_t Size = -1;
};
// A SIZE parameter that is not one to twenty digits, or a second one.
extern const char* const kBadSize;
// Text that is not UTF-8: no address or parameter of this server is.
extern const char* const kNotUTF8;
// The parameters of MAIL, or the text of what is wrong with them. Other
// parameters than SIZE are taken as they are.
std::variant<MailParams, const char*> ParseMailParams(std::string_view params);

// The tokens of the line as a scanner of a C-like language sees them:
// identifiers, numbers and quoted texts are one token each, white space and
// comments are dropped, any other character is a token of its own.
std::vector<std::string> ByteTokens(std::string_view line);

// The line without prefix when it begins with it in any letter case, else
// the line unchanged.
std::string_view TrimPrefixCI(std::string_view line, std::string_view prefix);

}  // namespace orvo::engines::mail::parsers
