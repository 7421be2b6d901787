// The tokenizer every IMAP command line goes through, and the small text
// tools of the command parsers: the literal marker at a line's end, and
// mailbox names between their token and reply forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvo::engines::mail::parsers::parser_tools {

// Splits a command line into tokens without interpreting them: quoted
// strings keep their quotes (escaping backslashes inside them are removed),
// parenthesised lists, bracketed sections and brace groups stay whole. At
// most tokenNumber tokens when it is not negative; the rest of the line is
// then ignored. A '[' that nothing closes and a ']' or '}' that closes
// nothing are characters of their token, as in an atom. A blank or
// malformed line (an unclosed quote, parenthesis or brace, a ')' without
// its '(') gives no tokens. A line that ends in white space gives a last,
// empty token.
std::vector<std::string> ImapTokenSplitter(std::string_view line, int tokenNumber);

// The digits of the literal size when the line's last field is {digits}
// (any Unicode decimal digits), else the empty text.
std::string FindLiteral(std::string_view line);

// A name that begins with a double quote loses it and one double quote at
// its end; other names come back unchanged.
std::string UnquoteMboxName(std::string_view name);

// A name with a space or a double quote, quoted for a reply: inner double
// quotes escaped with a backslash (unless already escaped), the whole in
// double quotes. Other names come back unchanged.
std::string QuoteMboxNameIfNeeded(std::string_view name);

// The UTF-8 form of one character; empty for negative codes, surrogates and
// codes above U+10FFFF.
std::string rune2bytes(long r);

// Whether r is a decimal digit of any script (Unicode category Nd).
bool IsDecimalDigit(char32_t r);

}  // namespace orvo::engines::mail::parsers::parser_tools
