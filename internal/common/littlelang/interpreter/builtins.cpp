// The built-in functions every run starts with.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/common/littlelang/interpreter/interpreter.h"
#include "internal/common/util/text.h"

namespace orvo::common::littlelang::interpreter {

namespace {

using Args = std::vector<Value>;
using R = orvo::Result<Value>;

orvo::Error typeErr(Position p, std::string m) { return TypeError(p, std::move(m)); }

// Falls back to "?" so that building an error message cannot itself fail.
std::string typeName(const Value& v) {
  auto t = TypeName(v);
  return t ? *t : std::string("?");
}

R fail(orvo::Error e) { return orvo::Fail(std::move(e)); }

// Adds the arguments after the first in their order. The list is changed in place, so whatever
// else holds it sees the new items, and the call itself yields nil.
R append_(Interpreter&, Position pos, Args& a) {
  if (a.empty())
    return fail(typeErr(pos, fmt::format("append() requires at least 1 arg, got {}", a.size())));
  auto* l = std::get_if<ListPtr>(&a[0]);
  if (!l) return fail(typeErr(pos, "append() requires first argument to be list"));
  (*l)->Items.insert((*l)->Items.end(), a.begin() + 1, a.end());
  return Value(Nil{});
}

// Builds a new list on each call, so a script that changes the result does not affect what later
// calls return.
R args_(Interpreter& in, Position pos, Args& a) {
  if (auto e = EnsureNumArgs(pos, "args", a, 0)) return fail(e);
  std::vector<Value> out;
  for (const auto& s : in.Args()) out.emplace_back(s);
  auto l = in.NewList(std::move(out), pos);
  if (!l) return fail(l.error());
  return Value(*l);
}

R char_(Interpreter&, Position pos, Args& a) {
  if (auto e = EnsureNumArgs(pos, "char", a, 1)) return fail(e);
  auto* i = std::get_if<int64_t>(&a[0]);
  if (!i) return fail(typeErr(pos, fmt::format("char() requires an int, not {}", typeName(a[0]))));
  char32_t r = util::kRuneError;
  // Numbers outside the Unicode range and surrogates have no valid encoding, so the error rune
  // stays in place: char(55296), which is 0xD800, gives that rune and not a failure.
  if (*i >= 0 && *i <= 0x10FFFF && !(*i >= 0xD800 && *i <= 0xDFFF)) r = static_cast<char32_t>(*i);
  std::string s;
  util::AppendRune(s, r);
  return Value(std::move(s));
}

R exit_(Interpreter& in, Position pos, Args& a) {
  if (a.size() > 1)
    return fail(typeErr(pos, fmt::format("exit() requires 0 or 1 args, got {}", a.size())));
  int64_t code = 0;
  if (a.size() == 1) {
    auto* i = std::get_if<int64_t>(&a[0]);
    if (!i)
      return fail(typeErr(pos, fmt::format("exit() requires an int, not {}", typeName(a[0]))));
    code = *i;
  }
  // The code goes to the interpreter, whose Exit callback RunScript uses to record it; without an
  // argument it is 0.
  in.CallExit(code);
  return Value(Nil{});
}

R find_(Interpreter& in, Position pos, Args& a) {
  if (auto e = EnsureNumArgs(pos, "find", a, 2)) return fail(e);
  if (auto* s = std::get_if<std::string>(&a[0])) {
    auto* sub = std::get_if<std::string>(&a[1]);
    if (!sub) return fail(typeErr(pos, "find() on str requires second argument to be a str"));
    // The result is a byte offset and not a character count: in a UTF-8 text, "b" in "éb" is found
    // at 2. An empty search text is found at 0.
    auto at = s->find(*sub);
    return Value(at == std::string::npos ? int64_t{-1} : static_cast<int64_t>(at));
  }
  if (auto* l = std::get_if<ListPtr>(&a[0])) {
    // The extra pointer keeps the list alive while Equal runs, and the size is read again on each
    // round. An error from a comparison ends the search instead of counting as unequal.
    ListPtr keep = *l;
    for (size_t i = 0; i < keep->Items.size(); i++) {
      auto eq = in.Equal(a[1], keep->Items[i], pos);
      if (!eq) return fail(eq.error());
      if (*eq) return Value(static_cast<int64_t>(i));
    }
    return Value(int64_t{-1});
  }
  return fail(typeErr(pos, "find() requires first argument to be a str or list"));
}

// A str that is no plain decimal number gives nil, so a script can test the result; only an
// argument of another type is an error. Spaces are not skipped, so " 5" gives nil.
R int_(Interpreter&, Position pos, Args& a) {
  if (auto e = EnsureNumArgs(pos, "int", a, 1)) return fail(e);
  if (auto* i = std::get_if<int64_t>(&a[0])) return Value(*i);
  auto* s = std::get_if<std::string>(&a[0]);
  if (!s) return fail(typeErr(pos, "int() requires an int or a str"));
  std::string_view t = *s;
  bool neg = false;
  // The sign is removed by hand because std::from_chars does not accept a leading plus. At most
  // one sign goes, so "+-5" fails the digit test below.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Value(Nil{});
  // Parse with the sign so that the most negative value fits.
  std::string digits = (neg ? "-" : "") + std::string(t);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Overflow ends here as nil: "-9223372036854775808" still fits, while "9223372036854775808" is
  // one too large.
  if (ec != std::errc() || p != digits.data() + digits.size()) return Value(Nil{});
  return Value(v);
}

R join_(Interpreter& in, Position pos, Args& a) {
  if (auto e = EnsureNumArgs(pos, "join", a, 2)) return fail(e);
  auto* sep = std::get_if<std::string>(&a[1]);
  if (!sep) return fail(typeErr(pos, "join() requires separator to be a str"));
  auto* l = std::get_if<ListPtr>(&a[0]);
  if (!l) return fail(typeErr(pos, "join() requires first argument to be a list"));
  std::string out;
  // The size is worked out before any text is built, so an oversized result is refused without
  // being allocated. A separator is counted for every item, one more than is used: "a" and "b"
  // with ", " count as 6, though "a, b" has 4 bytes.
  int64_t total = 0;
  for (const auto& v : (*l)->Items) {
    auto* s = std::get_if<std::string>(&v);
    if (!s) return fail(typeErr(pos, "join() requires all list elements to be strs"));
    total += static_cast<int64_t>(s->size() + sep->size());
  }
  if (total > in.GetLimits().MaxValueItems * 16) return fail(RuntimeError(pos, "text too large"));
  if (auto e = in.Charge(total, pos)) return fail(e);
  for (size_t i = 0; i < (*l)->Items.size(); i++) {
    if (i) out += *sep;
    // The first loop has already found every item to be a str, so std::get does not throw here.
    out += std::get<std::string>((*l)->Items[i]);
  }
  return Value(std::move(out));
}

// For a str this counts bytes, in line with the offsets of find() and slice(): a UTF-8 "é" has
// length 2.
R len_(Interpreter&, Position pos, Args& a) {
  if (auto e = EnsureNumArgs(pos, "len", a, 1)) return fail(e);
  if (auto* s = std::get_if<std::string>(&a[0])) return Value(static_cast<int64_t>(s->size()));
  if (auto* l = std::get_if<ListPtr>(&a[0])) return Value(static_cast<int64_t>((*l)->Items.size()));
  if (auto* m = std::get_if<MapPtr>(&a[0])) return Value(static_cast<int64_t>((*m)->Items.size()));
  return fail(typeErr(pos, "len() requires a str, list, or map"));
}

R lower_(Interpreter&, Position pos, Args& a) {
  if (auto e = EnsureNumArgs(pos, "lower", a, 1)) return fail(e);
  auto* s = std::get_if<std::string>(&a[0]);
  if (!s) return fail(typeErr(pos, "lower() requires a str"));
  return Value(util::ToLower(*s));
}

R upper_(Interpreter&, Position pos, Args& a) {
  if (auto e = EnsureNumArgs(pos, "upper", a, 1)) return fail(e);
  auto* s = std::get_if<std::string>(&a[0]);
  if (!s) return fail(typeErr(pos, "upper() requires a str"));
  return Value(util::ToUpper(*s));
}

// The whole line is put together before anything is printed, so an item that cannot be converted
// leaves no partial output. Without arguments an empty line is printed.
R print_(Interpreter& in, Position pos, Args& a) {
  std::string line;
  for (size_t i = 0; i < a.size(); i++) {
    if (i) line += ' ';
    auto t = in.ToString(a[i], false, pos);
    if (!t) return fail(t.error());
    line += *t;
  }
  line += '\n';
  if (auto e = in.Print(line, pos)) return fail(e);
  return Value(Nil{});
}

R range_(Interpreter& in, Position pos, Args& a) {
  if (auto e = EnsureNumArgs(pos, "range", a, 1)) return fail(e);
  auto* n = std::get_if<int64_t>(&a[0]);
  if (!n) return fail(typeErr(pos, "range() requires an int"));
  if (*n < 0) return fail(ValueError(pos, "range() argument must not be negative"));
  // The limit is checked before reserve, so a huge number fails without claiming memory.
  if (*n > in.GetLimits().MaxValueItems) return fail(RuntimeError(pos, "list too large"));
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(*n));
  // Counts from 0 up to but not including n: range(3) gives 0, 1, 2 and range(0) an empty list.
  for (int64_t i = 0; i < *n; i++) out.emplace_back(i);
  auto l = in.NewList(std::move(out), pos);
  if (!l) return fail(l.error());
  return Value(*l);
}

R read_(Interpreter& in, Position pos, Args& a) {
  if (a.size() > 1)
    return fail(typeErr(pos, fmt::format("read() requires 0 or 1 args, got {}", a.size())));
  if (a.size() == 1) {
    auto* path = std::get_if<std::string>(&a[0]);
    if (!path) return fail(typeErr(pos, "read() argument must be a str"));
    std::ifstream f(*path, std::ios::binary);
    if (!f)
      return fail(
          RuntimeError(pos, fmt::format("read() error: open {}: {}", *path, std::strerror(errno))));
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return fail(RuntimeError(pos, fmt::format("read() error: read {}", *path)));
    return Value(ss.str());
  }
  // Without an argument the input comes from the interpreter, so what is read depends on how the
  // run was configured.
  auto all = in.ReadStdin();
  if (!all) return fail(RuntimeError(pos, fmt::format("read() error: {}", all.error().Text())));
  return Value(std::move(*all));
}

R rune_(Interpreter&, Position pos, Args& a) {
  if (auto e = EnsureNumArgs(pos, "rune", a, 1)) return fail(e);
  auto* s = std::get_if<std::string>(&a[0]);
  if (!s) return fail(typeErr(pos, "rune() requires a str"));
  util::Rune r = util::DecodeRune(*s);
  // The first character must cover the whole text: "ab" decodes to a width of 1 but has 2 bytes,
  // so it is refused. The empty str is tested separately, since it has no character to decode.
  if (s->empty() || static_cast<size_t>(r.width) != s->size())
    return fail(ValueError(pos, "rune() requires a 1-character str"));
  return Value(static_cast<int64_t>(r.r));
}

// The range includes start and leaves out end: slice("hello", 1, 3) gives "el", and equal bounds
// give an empty result. Negative positions are errors and do not count from the end.
R slice_(Interpreter& in, Position pos, Args& a) {
  if (auto e = EnsureNumArgs(pos, "slice", a, 3)) return fail(e);
  auto* start = std::get_if<int64_t>(&a[1]);
  auto* end = std::get_if<int64_t>(&a[2]);
  if (!start || !end) return fail(typeErr(pos, "slice() requires start and end to be ints"));
  if (auto* s = std::get_if<std::string>(&a[0])) {
    // The chained test also ensures that the difference below is not negative, which matters
    // because it is cast to an unsigned size.
    if (!(0 <= *start && *start <= *end && *end <= static_cast<int64_t>(s->size())))
      return fail(ValueError(pos, "slice() start or end out of bounds"));
    return Value(s->substr(static_cast<size_t>(*start), static_cast<size_t>(*end - *start)));
  }
  if (auto* l = std::get_if<ListPtr>(&a[0])) {
    const auto& items = (*l)->Items;
    if (!(0 <= *start && *start <= *end && *end <= static_cast<int64_t>(items.size())))
      return fail(ValueError(pos, "slice() start or end out of bounds"));
    // The copy is shallow: the new list can grow on its own, but lists and maps inside it are
    // shared with the source.
    std::vector<Value> out(items.begin() + *start, items.begin() + *end);
    auto nl = in.NewList(std::move(out), pos);
    if (!nl) return fail(nl.error());
    return Value(*nl);
  }
  return fail(typeErr(pos, "slice() requires first argument to be a str or list"));
}

// A stable merge sort over a comparison that can fail: the first failure
// stops it (std::stable_sort cannot be left in the middle).
template <class T, class Less>
orvo::Error mergeSort(std::vector<T>& v, Less less) {
  // Sorted runs of 1, 2, 4 and so on are merged from v into tmp, and the two are swapped after
  // each pass. With 3, 1, 2 the first pass gives 1, 3, 2 and the second 1, 2, 3.
  std::vector<T> tmp(v.size());
  for (size_t width = 1; width < v.size(); width *= 2) {
    for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
      // Both ends are clipped to the size, so a last run without a partner is simply copied
      // across.
      size_t mid = std::min(lo + width, v.size()), hi = std::min(lo + 2 * width, v.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // The right item is asked whether it is less than the left, so on a tie the left one goes
        // first, which keeps equal items in their order.
        auto r = less(v[j], v[i]);
        if (!r) return r.error();
        // Items are copied and not moved, so when a comparison fails in mid-pass v still holds all
        // of them.
        tmp[k++] = *r ? v[j++] : v[i++];
      }
      while (i < mid) tmp[k++] = v[i++];
      while (j < hi) tmp[k++] = v[j++];
    }
    std::swap(v, tmp);
  }
  return {};
}

R sort_(Interpreter& in, Position pos, Args& a) {
  if (a.size() != 1 && a.size() != 2)
    return fail(typeErr(pos, fmt::format("sort() requires 1 or 2 args, got {}", a.size())));
  auto* lp = std::get_if<ListPtr>(&a[0]);
  if (!lp) return fail(typeErr(pos, "sort() requires first argument to be a list"));
  ListPtr l = *lp;
  // Lists with no or one item return before the second argument is looked at, so no key function
  // is called for them.
  if (l->Items.size() <= 1) return Value(Nil{});
  if (a.size() == 1) {
    // Sorting works on a copy, and the list itself is replaced only when mergeSort has returned.
    std::vector<Value> items = l->Items;
    auto e = mergeSort(items, [&](const Value& x, const Value& y) { return in.Less(x, y, pos); });
    // Stored before the error is checked: after a failed comparison the list still has all its
    // items, in the order of the last finished pass.
    l->Items = std::move(items);
    if (e) return fail(e);
    return Value(Nil{});
  }
  auto* key = std::get_if<FuncPtr>(&a[1]);
  if (!key) return fail(typeErr(pos, "sort() requires second argument to be a function"));
  FuncPtr keyFn = *key;
  // Keys are computed before sorting and kept beside their items, so the key function runs once
  // per item and not once per comparison. If a key or a comparison fails, the function returns
  // before the sorted items are stored.
  std::vector<std::pair<Value, Value>> pairs;
  for (const auto& item : l->Items) {
    auto k = in.CallFunction(pos, keyFn, {item});
    if (!k) return fail(k.error());
    pairs.emplace_back(item, std::move(*k));
  }
  auto e = mergeSort(
      pairs, [&](const auto& x, const auto& y) { return in.Less(x.second, y.second, pos); });
  if (e) return fail(e);
  std::vector<Value> out;
  for (auto& p : pairs) out.push_back(std::move(p.first));
  l->Items = std::move(out);
  return Value(Nil{});
}

// The separator decides between three ways: none or nil splits at white space, an empty str splits
// into characters, and any other str splits at each place it occurs.
R split_(Interpreter& in, Position pos, Args& a) {
  if (a.size() != 1 && a.size() != 2)
    return fail(typeErr(pos, fmt::format("split() requires 1 or 2 args, got {}", a.size())));
  auto* s = std::get_if<std::string>(&a[0]);
  if (!s) return fail(typeErr(pos, "split() requires first argument to be a str"));
  std::vector<Value> out;
  const std::string* sep = nullptr;
  if (a.size() == 2 && !std::holds_alternative<Nil>(a[1])) {
    sep = std::get_if<std::string>(&a[1]);
    if (!sep) return fail(typeErr(pos, "split() requires separator to be a str or nil"));
  }
  std::string_view t = *s;
  if (!sep) {
    size_t i = 0;
    // Skips white space, then takes everything up to the next one, so runs of spaces give no empty
    // parts: " a  b " becomes "a" and "b". Progress depends on DecodeRune giving a width of at
    // least 1.
    while (i < t.size()) {
      while (i < t.size()) {
        util::Rune r = util::DecodeRune(t.substr(i));
        if (!util::IsSpace(r.r)) break;
        i += static_cast<size_t>(r.width);
      }
      if (i >= t.size()) break;
      size_t start = i;
      while (i < t.size()) {
        util::Rune r = util::DecodeRune(t.substr(i));
        if (util::IsSpace(r.r)) break;
        i += static_cast<size_t>(r.width);
      }
      out.emplace_back(std::string(t.substr(start, i - start)));
    }
  } else if (sep->empty()) {
    // One part per decoded character, which may be several bytes long. An empty text gives an
    // empty list here.
    while (!t.empty()) {
      util::Rune r = util::DecodeRune(t);
      out.emplace_back(std::string(t.substr(0, static_cast<size_t>(r.width))));
      t.remove_prefix(static_cast<size_t>(r.width));
    }
  } else {
    size_t start = 0;
    // Empty parts are kept, so "a,,b" split at "," gives "a", "" and "b". The rest after the last
    // separator is added too, so even an empty text gives one part.
    for (;;) {
      size_t at = t.find(*sep, start);
      if (at == std::string_view::npos) {
        out.emplace_back(std::string(t.substr(start)));
        break;
      }
      out.emplace_back(std::string(t.substr(start, at - start)));
      start = at + sep->size();
    }
  }
  if (auto e = in.Charge(static_cast<int64_t>(s->size()), pos)) return fail(e);
  auto l = in.NewList(std::move(out), pos);
  if (!l) return fail(l.error());
  return Value(*l);
}

R str_(Interpreter& in, Position pos, Args& a) {
  if (auto e = EnsureNumArgs(pos, "str", a, 1)) return fail(e);
  auto t = in.ToString(a[0], false, pos);
  if (!t) return fail(t.error());
  return Value(std::move(*t));
}

R type_(Interpreter&, Position pos, Args& a) {
  if (auto e = EnsureNumArgs(pos, "type", a, 1)) return fail(e);
  auto t = TypeName(a[0]);
  if (!t) return fail(t.error());
  return Value(std::move(*t));
}

}  // namespace

// The table is built on the first call, which C++ makes safe across threads for a static local.
// Callers share the function objects, so the functions keep nothing between calls and reach the
// state of a run through the Interpreter argument.
const std::map<std::string, std::shared_ptr<BuiltinFunction>>& Builtins() {
  static const auto table = [] {
    std::map<std::string, std::shared_ptr<BuiltinFunction>> t;
    auto add = [&](std::string name, BuiltinFn fn) {
      // The name is stored in the function object as well as being the key, so the two cannot
      // differ.
      t[name] = std::make_shared<BuiltinFunction>(name, std::move(fn));
    };
    add("append", append_);
    add("args", args_);
    add("char", char_);
    add("exit", exit_);
    add("find", find_);
    add("int", int_);
    add("join", join_);
    add("len", len_);
    add("lower", lower_);
    add("print", print_);
    add("range", range_);
    add("read", read_);
    add("rune", rune_);
    add("slice", slice_);
    add("sort", sort_);
    add("split", split_);
    add("str", str_);
    add("type", type_);
    add("upper", upper_);
    return t;
  }();
  return table;
}

}  // namespace orvo::common::littlelang::interpreter
