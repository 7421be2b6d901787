// The tokenizer of the booking-script language: turns the source text into
// tokens, one at a time, each with the position of its first character.
// Errors come out as ILLEGAL tokens; at the end it returns EOF for ever.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvo::common::littlelang::tokenizer {

// Line and column count from 1; a column counts characters, a tab is one.
struct Position {
  int64_t Line = 0;
  int64_t Column = 0;
  bool operator==(const Position&) const = default;
};

enum class Token : uint8_t {
  ILLEGAL,
  EOF_,
  ASSIGN,
  COLON,
  COMMA,
  DIVIDE,
  DOT,
  GT,
  LBRACE,
  LBRACKET,
  LPAREN,
  LT,
  MINUS,
  MODULO,
  PLUS,
  RBRACE,
  RBRACKET,
  RPAREN,
  TIMES,
  EQUAL,
  GTE,
  LTE,
  NOTEQUAL,
  ELLIPSIS,
  AND,
  ELSE,
  FALSE,
  FOR,
  FUNC,
  IF,
  IN,
  NIL,
  NOT,
  OR,
  RETURN,
  TRUE,
  WHILE,
  INT,
  NAME,
  STR,
};

// The display name parse errors print ("EOF", "==", "name").
std::string_view TokenName(Token t);

struct Lexeme {
  Position Pos;
  Token Tok = Token::EOF_;
  std::string Value;  // digits, name, decoded text or error message
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input);
  Lexeme Next();

 private:
  void next();
  void skipWhitespaceAndComments();
  Lexeme stringLiteral(Position pos);

  std::string_view input_;
  size_t offset_ = 0;
  int32_t ch_ = -1;  // -1 at the end and after an invalid byte
  std::string errorMsg_;
  Position pos_{};
  Position nextPos_{1, 1};
};

}  // namespace orvo::common::littlelang::tokenizer
