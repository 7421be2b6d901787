// The syntax tree of the booking-script language. The tree is built once by
// ParseProgram and only read afterwards; user functions keep shared
// references to their bodies for as long as the function values live.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/common/littlelang/tokenizer/tokenizer.h"

namespace orvo::common::littlelang::parser {

using tokenizer::Position;
using tokenizer::Token;

struct Node {
  explicit Node(Position p) : pos(p) {}
  virtual ~Node() = default;
  Position pos;
  Position GetPosition() const { return pos; }
  // The node rendered back to source text.
  virtual std::string String() const = 0;
};

enum class ExprKind : uint8_t {
  Binary,
  Unary,
  Call,
  Literal,
  List,
  Map,
  FunctionExpression,
  Subscript,
  Variable
};
enum class StmtKind : uint8_t {
  Assign,
  If,
  While,
  For,
  Return,
  ExpressionStatement,
  FunctionDefinition
};

struct Expression : Node {
  Expression(ExprKind k, Position p) : Node(p), kind(k) {}
  ExprKind kind;
};
struct Statement : Node {
  Statement(StmtKind k, Position p) : Node(p), kind(k) {}
  StmtKind kind;
};

using ExprPtr = std::shared_ptr<const Expression>;
using StmtPtr = std::shared_ptr<const Statement>;
using Block = std::vector<StmtPtr>;
using BlockPtr = std::shared_ptr<const Block>;

// Whether the calling thread's stack is nearly used up below the caller's
// frame: less than a reserve (a quarter of the stack, at most 256 KiB) is
// left for what runs below the last check. The parser and the interpreter
// stop a deep descent there with an error of their own, so that how deep a
// tree or a run may nest follows the stack of the thread at hand.
bool StackNearlyFull();

// Destroying a long chain of nodes would recurse once per node; a node hands
// its children to a per-thread queue instead, which the outermost destruction
// empties with a flat loop, so that a tree of any depth is freed.
void Release(std::shared_ptr<const void> child) noexcept;
template <class T>
void Release(std::vector<T>& children) noexcept {
  for (auto& c : children) Release(std::move(c));
}

// A block's printed form: its statements joined by line feeds.
std::string BlockString(const Block& b);

struct Nil {};
using LiteralValue = std::variant<Nil, int64_t, std::string, bool>;

struct Binary : Expression {
  Binary(Position p, ExprPtr l, Token op, ExprPtr r)
      : Expression(ExprKind::Binary, p), Left(std::move(l)), Operator(op), Right(std::move(r)) {}
  ExprPtr Left;
  Token Operator;
  ExprPtr Right;
  ~Binary() override {
    Release(std::move(Left));
    Release(std::move(Right));
  }
  std::string String() const override;
};

struct Unary : Expression {
  Unary(Position p, Token op, ExprPtr e)
      : Expression(ExprKind::Unary, p), Operator(op), Operand(std::move(e)) {}
  Token Operator;
  ExprPtr Operand;
  ~Unary() override { Release(std::move(Operand)); }
  std::string String() const override;
};

struct Call : Expression {
  Call(Position p, ExprPtr f, std::vector<ExprPtr> a, bool e)
      : Expression(ExprKind::Call, p),
        Function(std::move(f)),
        Arguments(std::move(a)),
        Ellipsis(e) {}
  ExprPtr Function;
  std::vector<ExprPtr> Arguments;
  bool Ellipsis;
  ~Call() override {
    Release(std::move(Function));
    Release(Arguments);
  }
  std::string String() const override;
};

struct Literal : Expression {
  Literal(Position p, LiteralValue v) : Expression(ExprKind::Literal, p), Value(std::move(v)) {}
  LiteralValue Value;
  std::string String() const override;
};

struct List : Expression {
  List(Position p, std::vector<ExprPtr> v) : Expression(ExprKind::List, p), Values(std::move(v)) {}
  std::vector<ExprPtr> Values;
  ~List() override { Release(Values); }
  std::string String() const override;
};

struct MapItem {
  ExprPtr Key;
  ExprPtr Value;
};

struct Map : Expression {
  Map(Position p, std::vector<MapItem> i) : Expression(ExprKind::Map, p), Items(std::move(i)) {}
  std::vector<MapItem> Items;
  ~Map() override {
    for (auto& i : Items) {
      Release(std::move(i.Key));
      Release(std::move(i.Value));
    }
  }
  std::string String() const override;
};

struct FunctionExpression : Expression {
  FunctionExpression(Position p, std::vector<std::string> params, bool e, BlockPtr b)
      : Expression(ExprKind::FunctionExpression, p),
        Parameters(std::move(params)),
        Ellipsis(e),
        Body(std::move(b)) {}
  std::vector<std::string> Parameters;
  bool Ellipsis;
  BlockPtr Body;
  ~FunctionExpression() override { Release(std::move(Body)); }
  std::string String() const override;
};

struct Subscript : Expression {
  Subscript(Position p, ExprPtr c, ExprPtr s)
      : Expression(ExprKind::Subscript, p), Container(std::move(c)), Subscript_(std::move(s)) {}
  ExprPtr Container;
  ExprPtr Subscript_;  // the subscript expression ("Subscript" is the node's own name)
  ~Subscript() override {
    Release(std::move(Container));
    Release(std::move(Subscript_));
  }
  std::string String() const override;
};

struct Variable : Expression {
  Variable(Position p, std::string n) : Expression(ExprKind::Variable, p), Name(std::move(n)) {}
  std::string Name;
  std::string String() const override;
};

struct Assign : Statement {
  Assign(Position p, ExprPtr t, ExprPtr v)
      : Statement(StmtKind::Assign, p), Target(std::move(t)), Value(std::move(v)) {}
  ExprPtr Target;  // a Variable or a Subscript
  ExprPtr Value;
  ~Assign() override {
    Release(std::move(Target));
    Release(std::move(Value));
  }
  std::string String() const override;
};

struct If : Statement {
  If(Position p, ExprPtr c, BlockPtr b, BlockPtr e)
      : Statement(StmtKind::If, p),
        Condition(std::move(c)),
        Body(std::move(b)),
        Else(std::move(e)) {}
  ExprPtr Condition;
  BlockPtr Body;
  BlockPtr Else;  // empty when there is no else part
  ~If() override {
    Release(std::move(Condition));
    Release(std::move(Body));
    Release(std::move(Else));
  }
  std::string String() const override;
};

struct While : Statement {
  While(Position p, ExprPtr c, BlockPtr b)
      : Statement(StmtKind::While, p), Condition(std::move(c)), Body(std::move(b)) {}
  ExprPtr Condition;
  BlockPtr Body;
  ~While() override {
    Release(std::move(Condition));
    Release(std::move(Body));
  }
  std::string String() const override;
};

struct For : Statement {
  For(Position p, std::string n, ExprPtr it, BlockPtr b)
      : Statement(StmtKind::For, p),
        Name(std::move(n)),
        Iterable(std::move(it)),
        Body(std::move(b)) {}
  std::string Name;
  ExprPtr Iterable;
  BlockPtr Body;
  ~For() override {
    Release(std::move(Iterable));
    Release(std::move(Body));
  }
  std::string String() const override;
};

struct Return : Statement {
  Return(Position p, ExprPtr r) : Statement(StmtKind::Return, p), Result(std::move(r)) {}
  ExprPtr Result;
  ~Return() override { Release(std::move(Result)); }
  std::string String() const override;
};

struct ExpressionStatement : Statement {
  ExpressionStatement(Position p, ExprPtr e)
      : Statement(StmtKind::ExpressionStatement, p), Expression_(std::move(e)) {}
  ExprPtr Expression_;
  ~ExpressionStatement() override { Release(std::move(Expression_)); }
  std::string String() const override;
};

struct FunctionDefinition : Statement {
  FunctionDefinition(Position p, std::string n, std::vector<std::string> params, bool e, BlockPtr b)
      : Statement(StmtKind::FunctionDefinition, p),
        Name(std::move(n)),
        Parameters(std::move(params)),
        Ellipsis(e),
        Body(std::move(b)) {}
  std::string Name;
  std::vector<std::string> Parameters;
  bool Ellipsis;
  BlockPtr Body;
  ~FunctionDefinition() override { Release(std::move(Body)); }
  std::string String() const override;
};

struct Program {
  BlockPtr Statements;
  std::string String() const { return BlockString(*Statements); }
};

}  // namespace orvo::common::littlelang::parser
