/*
 * Splits UTF-8 source text into lexemes with one character of lookahead. The state is the current
 * character ch_, its position pos_, and offset_, the byte just after it; the constructor loads the
 * first character and next() moves all three on. Next() skips blanks and comments, takes one
 * character and lets it decide the kind of token. An invalid byte sets errorMsg_ and stops the
 * reading for good, so later calls return the same ILLEGAL token. The input is held as a view and
 * must outlive the tokenizer.
 */
#include "internal/common/littlelang/tokenizer/tokenizer.h"

#include <array>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/common/util/text.h"

namespace orvo::common::littlelang::tokenizer {

namespace {

// Indexed by the value of Token, so the order must match the enum exactly. A token added to one
// and not at the same place in the other would shift the names after it.
constexpr std::array<std::string_view, 40> kNames = {
    "ILLEGAL", "EOF", "=",   ":",   ",",      "/",    ".",     ">",   "{",    "[",
    "(",       "<",   "-",   "%",   "+",      "}",    "]",     ")",   "*",    "==",
    ">=",      "<=",  "!=",  "...", "and",    "else", "false", "for", "func", "if",
    "in",      "nil", "not", "or",  "return", "true", "while", "int", "name", "str",
};

// Built on the first call and kept. The match is exact, so "If" and "TRUE" are ordinary names.
const std::unordered_map<std::string_view, Token>& keywords() {
  static const std::unordered_map<std::string_view, Token> k = {
      {"and", Token::AND},     {"else", Token::ELSE},     {"false", Token::FALSE},
      {"for", Token::FOR},     {"func", Token::FUNC},     {"if", Token::IF},
      {"in", Token::IN},       {"nil", Token::NIL},       {"not", Token::NOT},
      {"or", Token::OR},       {"return", Token::RETURN}, {"true", Token::TRUE},
      {"while", Token::WHILE},
  };
  return k;
}

// Takes the wide type of ch_, so that -1, the end mark, is simply no digit and ends the loops that
// collect characters. The same holds for isNameStart.
bool isDigit(int32_t c) { return c >= '0' && c <= '9'; }
bool isNameStart(int32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The character as "%c" prints it.
std::string runeText(int32_t c) {
  // The end mark has no character of its own and is shown as the replacement character, for
  // instance when "!" is the last character of the source.
  std::string s;
  util::AppendRune(s, c < 0 ? util::kRuneError : static_cast<char32_t>(c));
  return s;
}

}  // namespace

std::string_view TokenName(Token t) {
  auto i = static_cast<size_t>(t);
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

Tokenizer::Tokenizer(std::string_view input) : input_(input) { next(); }

void Tokenizer::next() {
  pos_ = nextPos_;
  // At the end or after an error nextPos_ no longer moves, so further calls leave the position as
  // it is.
  if (!errorMsg_.empty() || offset_ >= input_.size()) {
    ch_ = -1;
    return;
  }
  util::Rune r = util::DecodeRune(input_.substr(offset_));
  // The decoder's error value is also a real character, U+FFFD. A source that contains it properly
  // encoded is therefore refused too, with its first byte, 0xef, in the message.
  if (r.r == util::kRuneError) {
    ch_ = -1;
    errorMsg_ =
        fmt::format("invalid UTF-8 byte 0x{:02x}", static_cast<unsigned char>(input_[offset_]));
    return;
  }
  ch_ = static_cast<int32_t>(r.r);
  offset_ += static_cast<size_t>(r.width);
  // A newline still belongs to the line it ends; only the character after it starts the next line
  // at column 1.
  if (ch_ == '\n') {
    nextPos_.Line++;
    nextPos_.Column = 1;
  } else {
    nextPos_.Column++;
  }
}

void Tokenizer::skipWhitespaceAndComments() {
  for (;;) {
    if (ch_ == ' ' || ch_ == '\t' || ch_ == '\r' || ch_ == '\n') {
      // Looks at the next byte without consuming it, so that a single "/" is left for Next() as
      // the division sign.
      next();
    } else if (ch_ == '/' && offset_ < input_.size() && input_[offset_] == '/') {
      while (ch_ != '\n' && ch_ >= 0) next();
      if (ch_ == '\n') next();
    } else {
      return;
    }
  }
}

// Called with the opening quote already consumed. Errors carry pos, the place of that quote, and
// not the place of the bad character.
Lexeme Tokenizer::stringLiteral(Position pos) {
  std::string value;
  for (;;) {
    // Also reached after an invalid byte, which sets ch_ to -1. The string then reports a missing
    // end quote, and the message about the byte comes with the following call.
    if (ch_ < 0) return {pos, Token::ILLEGAL, "didn't find end quote in string"};
    int32_t c = ch_;
    next();
    if (c == '"') break;
    // Only raw line breaks are refused; a raw tab is kept, and "\n" written as an escape is
    // decoded below.
    if (c == '\n' || c == '\r') return {pos, Token::ILLEGAL, "can't have newline in string"};
    if (c == '\\') {
      int32_t e = ch_;
      next();
      switch (e) {
        case '"':
          value += '"';
          break;
        case '\\':
          value += '\\';
          break;
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        case 't':
          value += '\t';
          break;
        default:
          return {pos, Token::ILLEGAL, "invalid string escape \\" + runeText(e)};
      }
      continue;
    }
    util::AppendRune(value, static_cast<char32_t>(c));
  }
  return {pos, Token::STR, std::move(value)};
}

Lexeme Tokenizer::Next() {
  skipWhitespaceAndComments();
  if (ch_ < 0) {
    // Both states have ch_ at -1; only the message tells a bad byte from the end of the text.
    if (!errorMsg_.empty()) return {pos_, Token::ILLEGAL, errorMsg_};
    return {pos_, Token::EOF_, ""};
  }
  // Position and character are saved before next() replaces them. From here on ch_ is the
  // lookahead.
  Position pos = pos_;
  int32_t c = ch_;
  next();
  auto single = [&](Token t) { return Lexeme{pos, t, ""}; };
  // The longer operator wins: "<=" is one token and never "<" followed by "=".
  auto withEq = [&](Token plain, Token eq) {
    if (ch_ == '=') {
      next();
      return single(eq);
    }
    return single(plain);
  };
  // The digits stay text, so "007" keeps its zeros and no range is checked here. A sign is a token
  // of its own, and "12ab" splits into 12 and ab.
  if (isDigit(c)) {
    std::string digits(1, static_cast<char>(c));
    while (isDigit(ch_)) {
      digits += static_cast<char>(ch_);
      next();
    }
    return {pos, Token::INT, std::move(digits)};
  }
  if (isNameStart(c)) {
    std::string name(1, static_cast<char>(c));
    while (isNameStart(ch_) || isDigit(ch_)) {
      name += static_cast<char>(ch_);
      next();
    }
    // A keyword carries no Value, as its token says it all.
    auto k = keywords().find(name);
    if (k != keywords().end()) return single(k->second);
    return {pos, Token::NAME, std::move(name)};
  }
  switch (c) {
    case '!':
      if (ch_ == '=') {
        next();
        return single(Token::NOTEQUAL);
      } else {
        std::string after = runeText(ch_);
        next();
        return {pos, Token::ILLEGAL, "expected != instead of !" + after};
      }
    case '"':
      return stringLiteral(pos);
    case '.':
      // Two dots are an error and three are the ellipsis. A single dot stands alone, so "1.5" is
      // an int, a dot and an int.
      if (ch_ == '.') {
        next();
        if (ch_ != '.') return {pos, Token::ILLEGAL, "unexpected .."};
        next();
        return single(Token::ELLIPSIS);
      }
      return single(Token::DOT);
    case '<':
      return withEq(Token::LT, Token::LTE);
    case '>':
      return withEq(Token::GT, Token::GTE);
    case '=':
      return withEq(Token::ASSIGN, Token::EQUAL);
    case '%':
      return single(Token::MODULO);
    case '(':
      return single(Token::LPAREN);
    case ')':
      return single(Token::RPAREN);
    case '*':
      return single(Token::TIMES);
    case '+':
      return single(Token::PLUS);
    case ',':
      return single(Token::COMMA);
    case '-':
      return single(Token::MINUS);
    case '/':
      return single(Token::DIVIDE);
    case ':':
      return single(Token::COLON);
    case '[':
      return single(Token::LBRACKET);
    case ']':
      return single(Token::RBRACKET);
    case '{':
      return single(Token::LBRACE);
    case '}':
      return single(Token::RBRACE);
    default:
      return {pos, Token::ILLEGAL, "unexpected " + runeText(c)};
  }
}

}  // namespace orvo::common::littlelang::tokenizer
