/*
 * Turns script source into a syntax tree by recursive descent, looking one token ahead. Statements
 * are chosen by their first token, and expressions pass through one method per precedence level,
 * from "or" down to single operands. The methods share the current token and its position, and
 * each leaves the token after its construct as the current one. Nesting depth and chain length are
 * both bounded, since either makes the tree deeper. The first error throws, and ParseProgram turns
 * it into an error result with its position.
 */
#include "internal/common/littlelang/parser/parser.h"

#include <charconv>

#include <fmt/format.h>

namespace orvo::common::littlelang::parser {

using tokenizer::Lexeme;
using tokenizer::Tokenizer;
using tokenizer::TokenName;

std::string Error::Text() const {
  return fmt::format("parse error at {}:{}: {}", Position_.Line, Position_.Column, Message);
}

namespace {

// Unwinds the descent at the first error; caught in ParseProgram only.
struct ParseFailure {
  Position pos;
  std::string message;
};

// Serves a single parse: after a failure its state is not restored, so the object has to be
// dropped.
class Parser {
 public:
  // Loads the first token, because every parsing method expects the current one to be in place. An
  // illegal first token makes the constructor itself throw.
  explicit Parser(std::string_view src) : tok_(src) { next(); }

  Program program() {
    // Only the end of input stops this loop, so a stray } at top level reaches primary() and is
    // reported there.
    auto b = statements(Token::EOF_);
    return Program{std::make_shared<const Block>(std::move(b))};
  }

 private:
  // Counts one level of nesting for the life of the guard. A thread with a
  // small stack may meet the bound before the count does.
  struct Depth {
    // When this throws, the destructor does not run and depth_ stays one too high, which does not
    // matter because the failure ends the whole parse.
    explicit Depth(Parser& p) : p_(p) {
      if (++p_.depth_ > kMaxNesting || StackNearlyFull())
        p_.fail("expressions or blocks nested too deeply");
    }
    ~Depth() { --p_.depth_; }
    Parser& p_;
  };

  // Reports at the current token, so a check has to come before the next() that would step past
  // the offending token.
  [[noreturn]] void fail(std::string msg) { throw ParseFailure{pos_, std::move(msg)}; }

  void next() {
    Lexeme l = tok_.Next();
    pos_ = l.Pos;
    cur_ = l.Tok;
    val_ = std::move(l.Value);
    // For an illegal token the tokenizer's value serves as the error message.
    if (cur_ == Token::ILLEGAL) fail(val_);
  }

  void expect(Token t) {
    if (cur_ != t) fail(fmt::format("expected {} and not {}", TokenName(t), TokenName(cur_)));
    next();
  }

  bool matches(std::initializer_list<Token> ts) const {
    for (Token t : ts)
      if (cur_ == t) return true;
    return false;
  }

  // Also stops at the end of input, so an unclosed block leaves the loop and the caller's expect()
  // reports the missing brace. No separator is looked for between statements.
  Block statements(Token end) {
    Block b;
    while (cur_ != end && cur_ != Token::EOF_) b.push_back(statement());
    return b;
  }

  BlockPtr block() {
    Depth d(*this);
    expect(Token::LBRACE);
    auto b = statements(Token::RBRACE);
    expect(Token::RBRACE);
    return std::make_shared<const Block>(std::move(b));
  }

  // Assignment has no leading keyword: the left side is read as an ordinary expression and judged
  // once = turns up. A statement starting with { is therefore read as a map.
  StmtPtr statement() {
    switch (cur_) {
      case Token::IF:
        return if_();
      case Token::WHILE:
        return while_();
      case Token::FOR:
        return for_();
      case Token::RETURN:
        return return_();
      case Token::FUNC:
        return func_();
      default:
        break;
    }
    Position start = pos_;
    ExprPtr e = expression();
    if (cur_ == Token::ASSIGN) {
      // An Assign carries the position of the =, while an expression statement carries that of its
      // first token.
      Position at = pos_;
      // Dots arrive here as Subscript nodes, so a.b = 1 passes, while f(x) = 1 fails with the =
      // still current and hence as the reported place.
      if (e->kind != ExprKind::Variable && e->kind != ExprKind::Subscript)
        fail("expected name, subscript, or dot expression on left side of =");
      next();
      ExprPtr v = expression();
      return std::make_shared<Assign>(at, std::move(e), std::move(v));
    }
    return std::make_shared<ExpressionStatement>(start, std::move(e));
  }

  // Each "else if" calls this method again while the outer guard is still alive, so a chain of
  // three ifs holds three levels of nesting.
  StmtPtr if_() {
    Depth d(*this);
    Position at = pos_;
    expect(Token::IF);
    ExprPtr cond = expression();
    BlockPtr body = block();
    // Without an else part the node gets an empty block and not a null pointer.
    BlockPtr elseBlock = std::make_shared<const Block>();
    if (cur_ == Token::ELSE) {
      next();
      if (cur_ == Token::LBRACE) {
        elseBlock = block();
      } else if (cur_ == Token::IF) {
        // An "else if" becomes an else block whose only statement is the nested If.
        elseBlock = std::make_shared<const Block>(Block{if_()});
      } else {
        fail(fmt::format("expected {{ or if after else, not {}", TokenName(cur_)));
      }
    }
    return std::make_shared<If>(at, std::move(cond), std::move(body), std::move(elseBlock));
  }

  StmtPtr while_() {
    Position at = pos_;
    expect(Token::WHILE);
    ExprPtr cond = expression();
    BlockPtr body = block();
    return std::make_shared<While>(at, std::move(cond), std::move(body));
  }

  StmtPtr for_() {
    Position at = pos_;
    expect(Token::FOR);
    if (cur_ != Token::NAME)
      fail(fmt::format("expected {} and not {}", TokenName(Token::NAME), TokenName(cur_)));
    // Copied before next(), which overwrites val_; this is also why the name is checked by hand
    // and not through expect(), which would step past it.
    std::string name = val_;
    next();
    expect(Token::IN);
    ExprPtr it = expression();
    BlockPtr body = block();
    return std::make_shared<For>(at, std::move(name), std::move(it), std::move(body));
  }

  // The result is mandatory: a return directly followed by } fails in primary().
  StmtPtr return_() {
    Position at = pos_;
    expect(Token::RETURN);
    ExprPtr r = expression();
    return std::make_shared<Return>(at, std::move(r));
  }

  // A name after func makes a definition; without one the function is an expression statement that
  // ends at its closing brace. A call right after the body is read only where func stands inside
  // an expression, through primary() and call().
  StmtPtr func_() {
    Position at = pos_;
    expect(Token::FUNC);
    if (cur_ == Token::NAME) {
      std::string name = val_;
      next();
      auto [params, ellipsis] = params_();
      BlockPtr body = block();
      return std::make_shared<FunctionDefinition>(at, std::move(name), std::move(params), ellipsis,
                                                  std::move(body));
    }
    auto [params, ellipsis] = params_();
    BlockPtr body = block();
    auto fe =
        std::make_shared<FunctionExpression>(at, std::move(params), ellipsis, std::move(body));
    return std::make_shared<ExpressionStatement>(at, std::move(fe));
  }

  // Accepts (), a trailing comma and ... after the last name: (a, b...) gives a, b and true. The
  // ellipsis ends the loop, so (a..., b) fails at the check below it.
  std::pair<std::vector<std::string>, bool> params_() {
    expect(Token::LPAREN);
    std::vector<std::string> names;
    bool gotComma = true;
    bool gotEllipsis = false;
    while (cur_ != Token::RPAREN && cur_ != Token::EOF_ && !gotEllipsis) {
      if (!gotComma) fail("expected , between parameters");
      if (cur_ != Token::NAME)
        fail(fmt::format("expected {} and not {}", TokenName(Token::NAME), TokenName(cur_)));
      names.push_back(val_);
      next();
      if (cur_ == Token::ELLIPSIS) {
        gotEllipsis = true;
        next();
      }
      gotComma = false;
      if (cur_ == Token::COMMA) {
        gotComma = true;
        next();
      }
    }
    if (cur_ != Token::RPAREN && gotEllipsis) fail("can only have ... after last parameter");
    expect(Token::RPAREN);
    return {std::move(names), gotEllipsis};
  }

  // Builds left-associative chains: 1 - 2 - 3 becomes (1 - 2) - 3, that is -4. The operand method
  // is the next tighter level, which is how precedence arises.
  template <class Sub>
  ExprPtr binary(Sub sub, std::initializer_list<Token> ops) {
    ExprPtr left = (this->*sub)();
    int links = 0;
    while (matches(ops)) {
      // Each operator puts the tree one level deeper without any recursion here, so Depth does not
      // notice it and the chain needs a bound of its own.
      if (++links > kMaxChain) fail(fmt::format("chain of more than {} operators", kMaxChain));
      Token op = cur_;
      Position at = pos_;
      next();
      ExprPtr right = (this->*sub)();
      left = std::make_shared<Binary>(at, std::move(left), op, std::move(right));
    }
    return left;
  }

  // Parentheses, arguments, subscripts and list or map items all come back through here, so this
  // guard counts each such nesting.
  ExprPtr expression() {
    Depth d(*this);
    return binary(&Parser::and_, {Token::OR});
  }
  ExprPtr and_() { return binary(&Parser::not_, {Token::AND}); }
  // Binds looser than comparisons: not a == b means not (a == b). It recurses into itself without
  // passing expression(), hence the separate guard.
  ExprPtr not_() {
    if (cur_ == Token::NOT) {
      Depth d(*this);
      Position at = pos_;
      next();
      ExprPtr operand = not_();
      return std::make_shared<Unary>(at, Token::NOT, std::move(operand));
    }
    return equality();
  }
  ExprPtr equality() { return binary(&Parser::comparison, {Token::EQUAL, Token::NOTEQUAL}); }
  ExprPtr comparison() {
    return binary(&Parser::addition, {Token::LT, Token::LTE, Token::GT, Token::GTE, Token::IN});
  }
  ExprPtr addition() { return binary(&Parser::multiply, {Token::PLUS, Token::MINUS}); }
  ExprPtr multiply() {
    return binary(&Parser::negative, {Token::TIMES, Token::DIVIDE, Token::MODULO});
  }
  // Binds tighter than * but looser than calls and dots: -a.b negates the value of a.b.
  ExprPtr negative() {
    if (cur_ == Token::MINUS) {
      Depth d(*this);
      Position at = pos_;
      next();
      ExprPtr operand = negative();
      return std::make_shared<Unary>(at, Token::MINUS, std::move(operand));
    }
    return call();
  }

  // Wraps the operand once per suffix, from left to right: a.b(c)[0] is a subscript of a call of a
  // subscript.
  ExprPtr call() {
    ExprPtr e = primary();
    for (int links = 0;; links++) {
      // Tested only when another suffix follows, so exactly kMaxChain of them pass.
      if (links == kMaxChain && matches({Token::LPAREN, Token::LBRACKET, Token::DOT}))
        fail(fmt::format("chain of more than {} calls, subscripts and dots", kMaxChain));
      if (cur_ == Token::LPAREN) {
        Position at = pos_;
        next();
        std::vector<ExprPtr> args;
        bool gotComma = true;
        bool gotEllipsis = false;
        while (cur_ != Token::RPAREN && cur_ != Token::EOF_ && !gotEllipsis) {
          if (!gotComma) fail("expected , between arguments");
          args.push_back(expression());
          if (cur_ == Token::ELLIPSIS) {
            gotEllipsis = true;
            next();
          }
          gotComma = false;
          if (cur_ == Token::COMMA) {
            gotComma = true;
            next();
          }
        }
        if (cur_ != Token::RPAREN && gotEllipsis) fail("can only have ... after last argument");
        expect(Token::RPAREN);
        e = std::make_shared<Call>(at, std::move(e), std::move(args), gotEllipsis);
      } else if (cur_ == Token::LBRACKET) {
        Position at = pos_;
        next();
        ExprPtr sub = expression();
        expect(Token::RBRACKET);
        e = std::make_shared<Subscript>(at, std::move(e), std::move(sub));
      } else if (cur_ == Token::DOT) {
        Position at = pos_;
        next();
        if (cur_ != Token::NAME)
          fail(fmt::format("expected {} and not {}", TokenName(Token::NAME), TokenName(cur_)));
        // The name becomes a string literal, so a.b yields the same kind of tree as a["b"].
        auto key = std::make_shared<Literal>(pos_, LiteralValue(val_));
        next();
        e = std::make_shared<Subscript>(at, std::move(e), std::move(key));
      } else {
        return e;
      }
    }
  }

  ExprPtr primary() {
    Position at = pos_;
    switch (cur_) {
      case Token::LBRACE:
        return map_();
      case Token::LBRACKET:
        return list_();
      case Token::LPAREN: {
        // Parentheses leave no node of their own; the grouping lives on only in the shape of the
        // tree.
        next();
        ExprPtr e = expression();
        expect(Token::RPAREN);
        return e;
      }
      case Token::TRUE:
        next();
        return std::make_shared<Literal>(at, LiteralValue(true));
      case Token::FALSE:
        next();
        return std::make_shared<Literal>(at, LiteralValue(false));
      case Token::NIL:
        next();
        return std::make_shared<Literal>(at, LiteralValue(Nil{}));
      case Token::FUNC: {
        next();
        auto [params, ellipsis] = params_();
        BlockPtr body = block();
        return std::make_shared<FunctionExpression>(at, std::move(params), ellipsis,
                                                    std::move(body));
      }
      case Token::INT: {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(val_.data(), val_.data() + val_.size(), v);
        // The second test demands that the whole token was digits. Since the minus belongs to
        // negative(), the largest literal accepted is 9223372036854775807.
        if (ec != std::errc() || p != val_.data() + val_.size())
          fail(fmt::format("integer literal {} out of range", val_));
        next();
        return std::make_shared<Literal>(at, LiteralValue(v));
      }
      case Token::NAME: {
        std::string n = val_;
        next();
        return std::make_shared<Variable>(at, std::move(n));
      }
      case Token::STR: {
        std::string s = val_;
        next();
        return std::make_shared<Literal>(at, LiteralValue(std::move(s)));
      }
      default:
        fail(fmt::format("expected expression, not {}", TokenName(cur_)));
    }
  }

  // A trailing comma is allowed, so [1, 2,] has two elements. This guard adds to the one in
  // expression(): [[1]] reaches five levels.
  ExprPtr list_() {
    Depth d(*this);
    Position at = pos_;
    expect(Token::LBRACKET);
    std::vector<ExprPtr> values;
    bool gotComma = true;
    while (cur_ != Token::RBRACKET && cur_ != Token::EOF_) {
      if (!gotComma) fail("expected , between list elements");
      values.push_back(expression());
      gotComma = false;
      if (cur_ == Token::COMMA) {
        next();
        gotComma = true;
      }
    }
    expect(Token::RBRACKET);
    return std::make_shared<List>(at, std::move(values));
  }

  // Keys are full expressions: in {a: 1} the key is the variable a, not the text "a". Items keep
  // their source order, and repeated keys are not checked here.
  ExprPtr map_() {
    Depth d(*this);
    Position at = pos_;
    expect(Token::LBRACE);
    std::vector<MapItem> items;
    bool gotComma = true;
    while (cur_ != Token::RBRACE && cur_ != Token::EOF_) {
      if (!gotComma) fail("expected , between map items");
      ExprPtr k = expression();
      expect(Token::COLON);
      ExprPtr v = expression();
      items.push_back({std::move(k), std::move(v)});
      gotComma = false;
      if (cur_ == Token::COMMA) {
        next();
        gotComma = true;
      }
    }
    expect(Token::RBRACE);
    return std::make_shared<Map>(at, std::move(items));
  }

  Tokenizer tok_;
  Position pos_{};
  Token cur_ = Token::EOF_;
  std::string val_;
  int depth_ = 0;
};

}  // namespace

// The parser is built inside the try because its constructor already reads a token. Other
// exceptions, such as a failed allocation, pass through to the caller.
orvo::Result<Program> ParseProgram(std::string_view source) {
  try {
    Parser p(source);
    return p.program();
  } catch (const ParseFailure& f) {
    return orvo::Fail(orvo::Error(std::make_shared<Error>(f.pos, f.message)));
  }
}

}  // namespace orvo::common::littlelang::parser
