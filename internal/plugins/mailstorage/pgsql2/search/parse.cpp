// Tokenizing and parsing the criteria, the operator and set nodes, and the
// composition of conditions.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <utf8proc.h>

#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/search/keys.h"
#include "internal/plugins/mailstorage/pgsql2/set/set.h"
#include "internal/plugins/mailstorage/pgsql2/set/view.h"
#include "internal/types/nesting.h"

namespace orvo::plugins::mailstorage::pgsql2::search {

namespace trace = common::trace;
namespace util = common::util;
using common::dbi::types::Value;

const orvo::Error ErrInvalidQuery = orvo::NewError("invalid search query");
const orvo::Error ErrUnknownKW = orvo::NewError("unknown kw");

std::size_t Params::Bind(Value v) {
  auto at = std::find(values_.begin(), values_.end(), v);
  if (at != values_.end()) return static_cast<std::size_t>(at - values_.begin()) + 1;
  values_.push_back(std::move(v));
  return values_.size();
}

namespace {

constexpr std::string_view msgSetSyms = ":,*";
constexpr std::string_view kQuote = "\"";

bool IsDecimalDigit(char32_t r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

// A list of distinct texts in first-seen order; the set makes each addition
// cost the same however long the list, for an OR of thousands of terms.
class UniqueList {
 public:
  explicit UniqueList(std::vector<std::string>& to) : to_(to), seen_(to.begin(), to.end()) {}
  void Add(const std::string& s) {
    if (seen_.insert(s).second) to_.push_back(s);
  }
  void Add(const std::vector<std::string>& from) {
    for (const auto& s : from) Add(s);
  }

 private:
  std::vector<std::string>& to_;
  std::unordered_set<std::string> seen_;
};

// The operators: AND of any number of criteria, OR of two, NOT of one.
class searchOp : public KW {
 public:
  explicit searchOp(std::vector<std::shared_ptr<KW>> kws) : kws(std::move(kws)) {}
  int GetArgNum() override { return -1; }
  orvo::Error Init(const Context&, const std::vector<std::string>&) override { return {}; }

 protected:
  std::vector<std::shared_ptr<KW>> kws;
};

class searchOpAnd : public searchOp {
 public:
  using searchOp::searchOp;
  std::optional<search::Condition> Condition(Params& params) override {
    return AndOrCondition(kws, params, "and");
  }
};

class searchOpOr : public searchOp {
 public:
  using searchOp::searchOp;
  std::optional<search::Condition> Condition(Params& params) override {
    return AndOrCondition(kws, params, "or");
  }
};

class searchOpNot : public searchOp {
 public:
  using searchOp::searchOp;
  std::optional<search::Condition> Condition(Params& params) override {
    auto c = AndOrCondition(kws, params, "and");
    if (!c) return std::nullopt;
    c->Condition = fmt::format("not ({})", c->Condition);
    return c;
  }
};

// A bare sequence set: sequence numbers, under UID SEARCH as well.
class searchNumSet : public KW {
 public:
  explicit searchNumSet(set::ConditionGenerator checker) : checker_(std::move(checker)) {}
  std::optional<search::Condition> Condition(Params&) override {
    std::string c = checker_.Condition();
    // A set that selects no number selects no message: left out of its
    // AND, "SEARCH 999 SEEN" in a smaller folder would find every seen one.
    if (c == set::EmptyCondition) c = kNoMessage;
    return search::Condition{{}, {}, std::move(c)};
  }
  int GetArgNum() override { return -1; }
  orvo::Error Init(const Context&, const std::vector<std::string>&) override { return {}; }

 private:
  set::ConditionGenerator checker_;
};

orvo::Result<std::shared_ptr<KW>> newSearchNumSet(const Context& ctx, std::string_view token,
                                                  ifaces::MBox& mbox) {
  // The numbers of a session with its own numbering name the UIDs it holds
  // at those numbers.
  if (auto view = mbox.SeqView()) {
    auto next = mbox.GetUidNext(ctx);
    if (!next) return Fail(next.error());
    return std::make_shared<searchNumSet>(
        set::NewConditionGenerator(ctx, view->UidSet(token), *next > 0 ? *next - 1 : 0, true));
  }
  auto count = mbox.GetCurrentMsgCount(ctx);
  if (!count) return Fail(count.error());
  return std::make_shared<searchNumSet>(set::NewConditionGenerator(ctx, token, *count, false));
}

// Go-like fields: the text cut at runs of white space.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in = false;
  while (!s.empty()) {
    util::Rune r = util::DecodeRune(s);
    if (util::IsSpace(r.r)) {
      if (in) out.push_back(std::move(cur));
      cur.clear();
      in = false;
    } else {
      cur.append(s.substr(0, r.width));
      in = true;
    }
    s.remove_prefix(r.width);
  }
  if (in) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> Tokenize(std::string_view query) {
  std::string spaced;
  spaced.reserve(query.size() + 16);
  for (char c : query) {
    if (c == '(')
      spaced += " ( ";
    else if (c == ')')
      spaced += " ) ";
    else
      spaced += c;
  }
  std::string quoted;
  quoted.reserve(spaced.size() + 16);
  for (std::size_t i = 0; i < spaced.size(); ++i) {
    if (spaced[i] == '"' && (i == 0 || spaced[i - 1] != '\\'))
      quoted += " \" ";
    else
      quoted += spaced[i];
  }
  std::string text = util::ValidUTF8(quoted);
  auto tokens = Fields(util::TrimSpace(text));
  if (tokens.empty()) tokens.emplace_back();
  return tokens;
}

class Parser {
 public:
  Parser(const Context& ctx, std::string_view query, ifaces::MBox& mbox, sql::mboxTables t,
         const std::vector<std::string>& tokens)
      : ctx_(ctx), query_(query), mbox_(mbox), t_(std::move(t)), tokens_(tokens) {
    MatchGroups();
  }

  orvo::Error Invalid() const { return orvo::Wrapf("{}: {}", orvo::W(ErrInvalidQuery), query_); }

  // Reads criteria from tokens[from, to): all of them (count 0) or exactly
  // count; gives the nodes and the position after the last token used.
  // depth is how many groups and operators enclose the range: each level
  // is one call deeper here, in the composition and in the tree's end.
  orvo::Result<std::pair<std::vector<std::shared_ptr<KW>>, std::size_t>> Parse(std::size_t from,
                                                                               std::size_t to,
                                                                               int count,
                                                                               int depth) {
    if (depth > types::kMaxArgumentDepth)
      return Fail(orvo::Wrapf("{}: {}", orvo::W(types::ErrNestedTooDeep), query_));
    const auto& tokens = tokens_;
    std::vector<std::shared_ptr<KW>> nodes;
    std::size_t pos = from;
    while (pos < to && (count == 0 || static_cast<int>(nodes.size()) < count)) {
      const std::string& tok = tokens[pos];
      if (isMsgSet(tok)) {
        auto n = newSearchNumSet(ctx_, tok, mbox_);
        if (!n) return Fail(n.error());
        nodes.push_back(*n);
        ++pos;
        continue;
      }
      if (tok == "(") {
        if (pos + 1 >= to) return Fail(Invalid());
        std::size_t end = match_[pos];
        if (end >= to) return Fail(Invalid());
        auto inner = Parse(pos + 1, end, 0, depth + 1);
        if (!inner) return Fail(inner.error());
        nodes.push_back(std::make_shared<searchOpAnd>(std::move(inner->first)));
        pos = end + 1;
        continue;
      }
      const std::string key = util::ToUpper(tok);
      if (key == "OR") {
        // A chain "OR a OR b c" is one OR of a, b and c: the same criteria
        // as the nested pairs, without a level for each further term, so
        // that long chains of alternatives stay within the depth.
        std::vector<std::shared_ptr<KW>> terms;
        ++pos;
        for (;;) {
          if (pos >= to) return Fail(Invalid());
          bool chained = terms.size() >= 1 && util::ToUpper(tokens[pos]) == "OR";
          if (chained && ++pos >= to) return Fail(Invalid());
          auto sub = Parse(pos, to, 1, depth + 1);
          if (!sub) return Fail(sub.error());
          terms.push_back(std::move(sub->first.front()));
          pos = sub->second;
          if (terms.size() >= 2 && !chained) break;
        }
        nodes.push_back(std::make_shared<searchOpOr>(std::move(terms)));
        continue;
      }
      if (key == "NOT") {
        if (pos + 1 >= to) return Fail(Invalid());
        auto sub = Parse(pos + 1, to, 1, depth + 1);
        if (!sub) return Fail(sub.error());
        nodes.push_back(std::make_shared<searchOpNot>(std::move(sub->first)));
        pos = sub->second;
        continue;
      }
      const auto& table = mapKW();
      auto it = table.find(key);
      if (it == table.end()) return Fail(ErrUnknownKW);
      auto node = it->second.f(ctx_, mbox_, t_);
      ++pos;
      std::vector<std::string> args;
      for (int i = 0; i < node->GetArgNum(); ++i) {
        if (pos >= to) return Fail(Invalid());
        if (tokens[pos] != kQuote) {
          args.push_back(tokens[pos++]);
          continue;
        }
        std::size_t close = pos + 1;
        while (close < to && tokens[close] != kQuote) ++close;
        if (close >= to) return Fail(Invalid());
        std::string arg;
        for (std::size_t j = pos + 1; j < close; ++j) {
          if (j > pos + 1) arg += ' ';
          arg += tokens[j];
        }
        args.push_back(std::move(arg));
        pos = close + 1;
      }
      if (auto err = node->Init(ctx_, args)) return Fail(err);
      nodes.push_back(std::move(node));
    }
    if (count > 0 && static_cast<int>(nodes.size()) < count) return Fail(Invalid());
    return std::make_pair(std::move(nodes), pos);
  }

 private:
  // The ")" that closes each "(" (outside quotes, nesting counted), found
  // in one pass: looking for it from every group again would take time of
  // the square of the nesting. An unclosed "(" has none.
  void MatchGroups() {
    match_.assign(tokens_.size(), std::string::npos);
    std::vector<std::size_t> open;
    bool inQuote = false;
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      const std::string& t = tokens_[i];
      if (t == kQuote) {
        inQuote = !inQuote;
      } else if (!inQuote && t == "(") {
        open.push_back(i);
      } else if (!inQuote && t == ")" && !open.empty()) {
        match_[open.back()] = i;
        open.pop_back();
      }
    }
  }

  const Context& ctx_;
  std::string_view query_;
  ifaces::MBox& mbox_;
  sql::mboxTables t_;
  const std::vector<std::string>& tokens_;
  std::vector<std::size_t> match_;
};

}  // namespace

bool isMsgSet(std::string_view token) {
  if (token.empty()) return false;
  while (!token.empty()) {
    util::Rune r = util::DecodeRune(token);
    bool sym = r.width == 1 && msgSetSyms.find(token[0]) != std::string_view::npos;
    if (!sym && !IsDecimalDigit(r.r)) return false;
    token.remove_prefix(r.width);
  }
  return true;
}

std::optional<Condition> AndOrCondition(const std::vector<std::shared_ptr<KW>>& kws, Params& params,
                                        std::string_view op) {
  Condition out;
  std::vector<std::string> conds;
  UniqueList ctes(out.CTEs), joins(out.LeftJoins), distinct(conds);
  bool any = false;
  for (const auto& kw : kws) {
    auto c = kw->Condition(params);
    if (!c) continue;
    any = true;
    ctes.Add(c->CTEs);
    joins.Add(c->LeftJoins);
    if (c->Condition.empty() || c->Condition == set::EmptyCondition) continue;
    distinct.Add(c->Condition);
  }
  if (!any || conds.empty()) return std::nullopt;
  if (conds.size() == 1) {
    out.Condition = std::move(conds[0]);
  } else {
    std::string joined;
    for (std::size_t i = 0; i < conds.size(); ++i) {
      if (i > 0) joined += fmt::format(" {} ", op);
      joined += conds[i];
    }
    out.Condition = fmt::format("({})", joined);
  }
  return out;
}

orvo::Result<std::shared_ptr<KW>> CondChainConstruct(const Context& ctx, std::string_view query,
                                                     ifaces::MBox& mbox) {
  auto t = sql::MboxTables(mbox.Prefix());
  if (!t) return trace::Failure(t);
  auto tokens = Tokenize(query);
  Parser p(ctx, query, mbox, *t, tokens);
  auto nodes = p.Parse(0, tokens.size(), 0, 0);
  if (!nodes) return trace::Failure(nodes);
  return std::shared_ptr<KW>(std::make_shared<searchOpAnd>(std::move(nodes->first)));
}

}  // namespace orvo::plugins::mailstorage::pgsql2::search
