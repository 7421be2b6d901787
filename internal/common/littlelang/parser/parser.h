// ParseProgram: source text to a Program, or the first parse error.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/common/littlelang/parser/ast.h"
#include "internal/common/trace/error.h"

namespace orvo::common::littlelang::parser {

// The parse error: "parse error at <line>:<column>: <message>".
class Error : public orvo::ErrorValue {
 public:
  Error(Position p, std::string m) : Position_(p), Message(std::move(m)) {}
  std::string Text() const override;
  tokenizer::Position Position_;
  std::string Message;
};

// Nesting deeper than this (parentheses, literals, blocks, unary chains) is a
// parse error, so that a hostile script cannot exhaust the parser's stack; on
// a thread whose stack is nearly used up (StackNearlyFull) the same error
// comes sooner.
inline constexpr int kMaxNesting = 200;

// A chain longer than this is a parse error: binary operators of one
// precedence level (a + b + ..., a and b and ...) or calls, subscripts and
// dots after one operand (f()()..., l[0][0]..., m.a.a...). Each link is one
// more level of the tree that evaluation walks, and the nesting bound above
// does not see them.
inline constexpr int kMaxChain = 1000;

orvo::Result<Program> ParseProgram(std::string_view source);

}  // namespace orvo::common::littlelang::parser
