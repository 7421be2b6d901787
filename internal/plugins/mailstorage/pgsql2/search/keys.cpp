// The search keys: what each reads in Init and gives to the statement.
#include "internal/plugins/mailstorage/pgsql2/search/keys.h"

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "internal/common/trace/trace.h"
#include "internal/common/util/text.h"
#include "internal/plugins/mailstorage/pgsql2/set/set.h"

namespace orvo::plugins::mailstorage::pgsql2::search {

namespace util = common::util;
using common::dbi::types::Value;

namespace {

// Last second of a day counted from its first, for ranges that include both ends. 1-Jan-2024
// starts at 1704067200 and so ends at 1704153599.
constexpr std::int64_t kDayEnd = 86399;

// The instant of a Date header: day, month name, year, time and zone, any
// weekday before them skipped.
constexpr std::string_view kSentDatePattern =
    "(\\d+\\s+[a-zA-Zа-яА-ЯёЁ]+\\s+\\d+\\s+\\d+:\\d+:\\d+\\s+(?:[+-]+\\d{4}|[A-Z]+[-+0-9]*))";

// The folder's messages, as the CTEs select them.
std::string FolderMessages(const sql::mboxTables& t, std::string_view alias) {
  // The text starts at "from" and ends in an open where clause, so a caller puts its select list
  // before it and adds its own test with "and". The alias must be the one that the caller's select
  // list and test use.
  return fmt::format(
      "from {0} as {1} where {1}.folder_id in (table folder) and {1}.deleted = false", t("message"),
      alias);
}

// The join of the CTE name onto m and the test that m is in it.
search::Condition Member(std::string name, std::string cte) {
  // The join is a left join so that messages outside the CTE stay in the result with a null id. An
  // inner join would drop them before an OR or NOT around this key could be tested. The CTE texts
  // test with "in (select ...)", so a message with several matching rows is still listed once. The
  // text goes in as a format argument, which keeps a literal {} inside it untouched.
  return search::Condition{{fmt::format("\"{}\" as ({})", name, cte)},
                           {fmt::format("left join \"{0}\" on m.id = \"{0}\".id", name)},
                           fmt::format("(\"{}\".id is not null)", name)};
}

// Keys without arguments.
class noArgs : public KW {
 public:
  // The parser collects exactly this many arguments before it calls Init, so a key with 0 takes no
  // token after its own name.
  int GetArgNum() override { return 0; }
  orvo::Error Init(const Context&, const std::vector<std::string>&) override { return {}; }
};

class searchKwAll : public noArgs {
 public:
  // A real condition is given instead of none, because AndOrCondition leaves out nodes that have
  // none. "OR ALL SEEN" would then shrink to the seen messages, and "NOT ALL" would lose its
  // meaning.
  std::optional<search::Condition> Condition(Params&) override {
    return search::Condition{{}, {}, "(true)"};
  }
};

// Shared by the flag keys and their negations. The flag is lowered before it is bound and hashed,
// so KEYWORD Foo and KEYWORD foo give the same CTE name. Bind returns the same number for an equal
// value, so the texts are equal too and AndOrCondition keeps one of them. Two different texts
// under one name would make the statement fail.
search::Condition flagCondition(const sql::mboxTables& t, const std::string& flag, Params& params) {
  const std::string lower = util::ToLower(flag);
  const std::size_t n = params.Bind(lower);
  return Member("with_flag_" + md5Hex(lower),
                fmt::format("select m.id {} and m.id in (select mf.message_id from {} as mf where "
                            "mf.flags @> array[(select id from {} where lower(name) = ${})])",
                            FolderMessages(t, "m"), t("message_flag"), t("flag"), n));
}

// Serves the keys with a fixed flag, where argnum is 0, and KEYWORD, where it is 1 and the flag
// stays empty until Init.
class searchBaseFlag : public KW {
 public:
  searchBaseFlag(sql::mboxTables t, std::string flag, int argnum)
      : prefix(std::move(t)), flag(std::move(flag)), argnum(argnum) {}
  std::optional<search::Condition> Condition(Params& params) override {
    return flagCondition(prefix, flag, params);
  }
  int GetArgNum() override { return argnum; }
  // KEYWORD: the flag is the argument.
  orvo::Error Init(const Context&, const std::vector<std::string>& args) override {
    // With argnum 0 the argument list is empty, so the name given to the constructor must be left
    // alone.
    if (argnum > 0) flag = args.at(0);
    return {};
  }

 protected:
  sql::mboxTables prefix;
  std::string flag;
  int argnum;
};

// Differs from its base only in the negated test, and takes its argument in the same way for
// UNKEYWORD.
class searchBaseUnflag : public searchBaseFlag {
 public:
  using searchBaseFlag::searchBaseFlag;
  std::optional<search::Condition> Condition(Params& params) override {
    auto c = flagCondition(prefix, flag, params);
    // Only the test is negated; CTE and join stay those of the positive key, so "OR SEEN UNSEEN"
    // builds a single CTE. The negation is exact because "is not null" yields true or false and
    // never null.
    c.Condition = fmt::format("(not {})", c.Condition);
    return c;
  }
};

class searchBaseHeader : public KW {
 public:
  // name empty: HEADER, which reads the name as its first argument.
  searchBaseHeader(sql::mboxTables t, std::string name)
      : prefix(std::move(t)), hName(std::move(name)), argnum(hName.empty() ? 2 : 1) {}
  std::optional<search::Condition> Condition(Params& params) override {
    // Header names match without regard to case, so the lowered name goes into both the parameter
    // and the hash. The value is hashed as written: two spellings of one value get two CTEs, which
    // costs work but does not change the result.
    const std::string lower = util::ToLower(hName);
    const std::size_t n = params.Bind(lower);
    const std::size_t v = params.Bind(hVal);
    // No argument holds a line break (arguments are cut at white space and
    // quoted words are joined with blanks), so name and value cannot run
    // into each other and give two criteria one name.
    return Member("with_hdr_" + md5Hex(lower + "\n" + hVal),
                  fmt::format("select m.id {} and m.id in (select h.message_id from {} as h where "
                              "h.section = '{{}}' and lower(h.name) = ${} and h.ts_field @@ "
                              "plainto_tsquery('russian', ${}))",
                              FolderMessages(prefix, "m"), prefix("message_header"), n, v));
  }
  int GetArgNum() override { return argnum; }
  orvo::Error Init(const Context&, const std::vector<std::string>& args) override {
    // For HEADER the first argument is the name and the second the value, as in HEADER Subject
    // report. The other header keys had their name set by the constructor and read only a value.
    if (argnum == 2) {
      hName = args.at(0);
      hVal = args.at(1);
    } else {
      hVal = args.at(0);
    }
    return {};
  }

 private:
  sql::mboxTables prefix;
  std::string hName, hVal;
  // Must stay declared after hName: members are initialized in declaration order, and the
  // constructor computes argnum from the hName member, since its parameter has been moved from by
  // then.
  int argnum;
};

class oneArg : public KW {
 public:
  int GetArgNum() override { return 1; }
};

class searchKwBody : public oneArg {
 public:
  explicit searchKwBody(sql::mboxTables t) : prefix(std::move(t)) {}
  std::optional<search::Condition> Condition(Params& params) override {
    // The searched text reaches the statement only as a bound value. The CTE name carries its
    // digest, so the name has a fixed length of 42 characters, within PostgreSQL's default limit
    // of 63 bytes, and holds no character of the query.
    const std::size_t n = params.Bind(findString);
    return Member(
        "with_body_" + md5Hex(findString),
        fmt::format("select msg.id {} and msg.id in (select mpt.message_id from {} as mpt "
                    "where mpt.ts_field @@ plainto_tsquery('russian', ${}))",
                    FolderMessages(prefix, "msg"), prefix("message_part_tsvector"), n));
  }
  orvo::Error Init(const Context&, const std::vector<std::string>& args) override {
    findString = args.at(0);
    return {};
  }

 private:
  sql::mboxTables prefix;
  std::string findString;
};

class searchKwText : public oneArg {
 public:
  explicit searchKwText(sql::mboxTables t) : prefix(std::move(t)) {}
  std::optional<search::Condition> Condition(Params& params) override {
    // Bound once and used in both subqueries through the repeated {3}. plainto_tsquery joins its
    // words with "and", and each row is tested by itself, so all words must occur in one header or
    // in one message part; words split between the two do not match.
    const std::size_t n = params.Bind(findString);
    return Member(
        "with_text_" + md5Hex(findString),
        fmt::format("select msg.id {0} and (msg.id in (select h.message_id from {1} as h where "
                    "h.section = '{{}}' and h.ts_field @@ plainto_tsquery('russian', ${3})) or "
                    "msg.id in (select mpt.message_id from {2} as mpt where mpt.ts_field @@ "
                    "plainto_tsquery('russian', ${3})))",
                    FolderMessages(prefix, "msg"), prefix("message_header"),
                    prefix("message_part_tsvector"), n));
  }
  orvo::Error Init(const Context&, const std::vector<std::string>& args) override {
    findString = args.at(0);
    return {};
  }

 private:
  sql::mboxTables prefix;
  std::string findString;
};

// A key whose argument is a date: the start of that day.
class dateArg : public oneArg {
 public:
  enum Kind { Before, Since, On };
  explicit dateArg(Kind k) : kind_(k) {}
  orvo::Error Init(const Context&, const std::vector<std::string>& args) override {
    // A date that cannot be read fails Init and with it the parse of the whole query, so Condition
    // runs only with a valid start_.
    auto d = parseSearchDate(args.at(0));
    if (!d) return d.error();
    start_ = *d;
    return {};
  }

 protected:
  Kind kind_;
  std::int64_t start_ = 0;
};

// BEFORE, SINCE, ON over the internal date.
class searchKwDate : public dateArg {
 public:
  using dateArg::dateArg;
  std::optional<search::Condition> Condition(Params&) override {
    // start_ is a 64-bit integer, so it can be written into the statement without binding. For
    // 1-Jan-2024, BEFORE ends just short of 1704067200 and SINCE begins at it, so the two split
    // the folder with no overlap.
    switch (kind_) {
      case Before:
        return search::Condition{{}, {}, fmt::format("(m.date < {})", start_)};
      case Since:
        return search::Condition{{}, {}, fmt::format("(m.date >= {})", start_)};
      case On:
        break;
    }
    // On leaves the switch to get here, which gives the function a return on every path.
    return search::Condition{
        {}, {}, fmt::format("(m.date >= {} and m.date <= {})", start_, start_ + kDayEnd)};
  }
};

// SENTBEFORE, SENTSINCE, SENTON over the instant of the Date header.
class searchKwSent : public dateArg {
 public:
  searchKwSent(sql::mboxTables t, Kind k) : dateArg(k), prefix(std::move(t)) {}
  std::optional<search::Condition> Condition(Params& params) override {
    std::string name, test;
    switch (kind_) {
      case Before:
        // The numbers themselves make the name unique for each kind and day. For a day before 1970
        // the name holds a minus sign, as in sent_before_-86400, which is a valid identifier only
        // because Member puts it in quotes.
        name = fmt::format("sent_before_{}", start_);
        test = fmt::format("< {}", start_);
        break;
      case Since:
        name = fmt::format("sent_since_{}", start_);
        test = fmt::format(">= {}", start_);
        break;
      case On:
        name = fmt::format("sent_betwean_{}_{}", start_, start_ + kDayEnd);
        // "between" includes both ends. No instant falls between two days, because the pattern
        // takes whole seconds only.
        test = fmt::format("between {} and {}", start_, start_ + kDayEnd);
        break;
    }
    // All SENT keys of a query share this one parameter, as Bind finds the equal value again.
    const std::size_t pattern = params.Bind(std::string(kSentDatePattern));
    // A text the pattern takes but that is no instant (a month name or zone
    // the database does not know) gives no instant instead of failing the
    // whole search part way.
    return Member(
        name, fmt::format("select msg.id {} and msg.id in (select h.message_id from {} "
                          "as h where h.section = '{{}}' and lower(h.name) = 'date' and "
                          "extract(epoch from orvo_safe_timestamptz(substring(h.raw_value "
                          "from ${}))) {})",
                          FolderMessages(prefix, "msg"), prefix("message_header"), pattern, test));
  }

 private:
  sql::mboxTables prefix;
};

class searchKwSize : public oneArg {
 public:
  explicit searchKwSize(bool larger) : larger_(larger) {}
  std::optional<search::Condition> Condition(Params&) override {
    // Both comparisons are strict: a message of exactly 100 bytes is found neither by LARGER 100
    // nor by SMALLER 100.
    return search::Condition{{}, {}, fmt::format("(m.size {} {})", larger_ ? ">" : "<", size_)};
  }
  orvo::Error Init(const Context&, const std::vector<std::string>& args) override {
    auto n = parseSearchInt(args.at(0));
    if (!n) return n.error();
    size_ = *n;
    return {};
  }

 private:
  bool larger_;
  std::int64_t size_ = 0;
};

class searchKwUid : public oneArg {
 public:
  explicit searchKwUid(ifaces::MBox& mbox) : mbox_(mbox) {}
  std::optional<search::Condition> Condition(Params&) override {
    std::string c = checker_.Condition();
    // AndOrCondition skips EmptyCondition as if the key were absent, so a UID set that selects
    // nothing has to be turned into a test that matches no message.
    if (c == set::EmptyCondition) c = kNoMessage;
    return search::Condition{{}, {}, std::move(c)};
  }
  orvo::Error Init(const Context& ctx, const std::vector<std::string>& args) override {
    auto next = mbox_.GetUidNext(ctx);
    if (!next) return next.error();
    // The highest UID that can exist is one below the next one: with a next UID of 101 the bound
    // is 100. The check for 0 keeps the subtraction from going below zero. The last argument is
    // true for UIDs, while the parser passes false for plain sequence numbers.
    checker_ = set::NewConditionGenerator(ctx, args.at(0), *next > 0 ? *next - 1 : 0, true);
    return {};
  }

 private:
  // A reference, so the mailbox must outlive the node and the search tree that holds it.
  ifaces::MBox& mbox_;
  set::ConditionGenerator checker_;
};

class searchKwRecent : public noArgs {
 public:
  explicit searchKwRecent(ifaces::MBox& mbox) : mbox_(mbox) {}
  std::optional<search::Condition> Condition(Params& params) override {
    std::vector<std::int64_t> uids;
    // The list is read when the statement is composed, not in Init, so it reflects the mailbox at
    // that moment. The values become signed because the parameter is a bigint array.
    for (std::uint64_t u : mbox_.Recent()) uids.push_back(static_cast<std::int64_t>(u));
    const std::size_t n = params.Bind(Value(std::move(uids)));
    // One array parameter serves any number of UIDs. With an empty list "= any" is false for each
    // message, so no special case is needed, and NOT RECENT then finds all.
    return search::Condition{{}, {}, fmt::format("(m.uid = any(${}::bigint[]))", n)};
  }

 private:
  ifaces::MBox& mbox_;
};

using Ctor =
    std::function<std::shared_ptr<KW>(const Context&, ifaces::MBox&, const sql::mboxTables&)>;

Ctor Flag(std::string name) {
  // The name is captured by copy because the function is stored in the keyword table and runs long
  // after Flag has returned. An empty name asks for one argument, a given name for none.
  return [name](const Context&, ifaces::MBox&, const sql::mboxTables& t) {
    return std::make_shared<searchBaseFlag>(t, name, name.empty() ? 1 : 0);
  };
}
Ctor Unflag(std::string name) {
  return [name](const Context&, ifaces::MBox&, const sql::mboxTables& t) {
    return std::make_shared<searchBaseUnflag>(t, name, name.empty() ? 1 : 0);
  };
}
Ctor Header(std::string name) {
  return [name](const Context&, ifaces::MBox&, const sql::mboxTables& t) {
    return std::make_shared<searchBaseHeader>(t, name);
  };
}
Ctor Date(dateArg::Kind k) {
  return [k](const Context&, ifaces::MBox&, const sql::mboxTables&) {
    return std::make_shared<searchKwDate>(k);
  };
}
Ctor Sent(dateArg::Kind k) {
  return [k](const Context&, ifaces::MBox&, const sql::mboxTables& t) {
    return std::make_shared<searchKwSent>(t, k);
  };
}

// Go's time-parse error texts for the layout "_2-Jan-2006".
constexpr std::string_view kDateLayout = "_2-Jan-2006";

// all is the whole argument, rest the part not yet read and elem the layout piece expected there.
// For "1-Foo-2024" the message says that "Foo-2024" cannot be parsed as "Jan".
orvo::Error CannotParse(std::string_view all, std::string_view rest, std::string_view elem) {
  return orvo::NewError(fmt::format("parsing time {} as {}: cannot parse {} as {}",
                                    util::GoQuote(all), util::GoQuote(kDateLayout),
                                    util::GoQuote(rest), util::GoQuote(elem)));
}

// Compares plain ASCII, so bytes of multi-byte characters are never digits. Digits of other
// scripts, which isMsgSet does accept, are refused here.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const std::map<std::string, searchKwMapValue, std::less<>>& mapKW() {
  // Built on the first call, which C++ makes safe between threads, and never deleted, so the
  // reference stays valid even while other static objects are destroyed at exit.
  static const auto* table = [] {
    using K = dateArg::Kind;
    // Keys must be in upper case, since the parser raises a token's case before the lookup. OR,
    // NOT, parentheses and bare sequence sets are handled before that lookup and so have no entry.
    auto* m = new std::map<std::string, searchKwMapValue, std::less<>>{
        {"ALL", {[](const Context&, ifaces::MBox&, const sql::mboxTables&) {
           return std::make_shared<searchKwAll>();
         }}},
        {"ANSWERED", {Flag("\\Answered")}},
        {"DELETED", {Flag("\\Deleted")}},
        {"DRAFT", {Flag("\\Draft")}},
        {"FLAGGED", {Flag("\\Flagged")}},
        {"SEEN", {Flag("\\Seen")}},
        {"OLD", {Flag("\\Seen")}},
        {"KEYWORD", {Flag("")}},
        {"UNANSWERED", {Unflag("\\Answered")}},
        {"UNDELETED", {Unflag("\\Deleted")}},
        {"UNDRAFT", {Unflag("\\Draft")}},
        {"UNFLAGGED", {Unflag("\\Flagged")}},
        {"UNSEEN", {Unflag("\\Seen")}},
        {"NEW", {Unflag("\\Seen")}},
        {"UNKEYWORD", {Unflag("")}},
        {"BCC", {Header("Bcc")}},
        {"CC", {Header("Cc")}},
        {"FROM", {Header("From")}},
        {"SUBJECT", {Header("Subject")}},
        {"TO", {Header("To")}},
        {"HEADER", {Header("")}},
        {"BODY", {[](const Context&, ifaces::MBox&, const sql::mboxTables& t) {
           return std::make_shared<searchKwBody>(t);
         }}},
        {"TEXT", {[](const Context&, ifaces::MBox&, const sql::mboxTables& t) {
           return std::make_shared<searchKwText>(t);
         }}},
        {"BEFORE", {Date(K::Before)}},
        {"SINCE", {Date(K::Since)}},
        {"ON", {Date(K::On)}},
        {"SENTBEFORE", {Sent(K::Before)}},
        {"SENTSINCE", {Sent(K::Since)}},
        {"SENTON", {Sent(K::On)}},
        {"LARGER", {[](const Context&, ifaces::MBox&, const sql::mboxTables&) {
           return std::make_shared<searchKwSize>(true);
         }}},
        {"SMALLER", {[](const Context&, ifaces::MBox&, const sql::mboxTables&) {
           return std::make_shared<searchKwSize>(false);
         }}},
        {"UID", {[](const Context&, ifaces::MBox& mbox, const sql::mboxTables&) {
           return std::make_shared<searchKwUid>(mbox);
         }}},
        {"RECENT", {[](const Context&, ifaces::MBox& mbox, const sql::mboxTables&) {
           return std::make_shared<searchKwRecent>(mbox);
         }}},
    };
    return m;
  }();
  return *table;
}

orvo::Result<std::int64_t> parseSearchDate(std::string_view s) {
  std::string_view rest = s;
  // "_2": an optional blank, then one or two digits.
  if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  if (rest.empty() || !IsDigit(rest[0])) return Fail(CannotParse(s, rest, "_2"));
  int day = rest[0] - '0';
  rest.remove_prefix(1);
  // The second digit is optional and a third is not taken: "123-Jan-2024" leaves "3-Jan-2024" and
  // fails at the test for "-". Day 0 or 45 passes here and is refused by the calendar check at the
  // end.
  if (!rest.empty() && IsDigit(rest[0])) {
    day = day * 10 + (rest[0] - '0');
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest[0] != '-') return Fail(CannotParse(s, rest, "-"));
  rest.remove_prefix(1);
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  // 0 means that no name matched, so months count from 1.
  int month = 0;
  if (rest.size() >= 3) {
    // Only three characters are compared, in any case. "1-January-2024" is taken as Jan and then
    // fails, because "uary-2024" does not start with "-".
    std::string m = util::ToLower(rest.substr(0, 3));
    for (std::size_t i = 0; i < kMonths.size(); ++i)
      if (m == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  if (month == 0) return Fail(CannotParse(s, rest, "Jan"));
  rest.remove_prefix(3);
  if (rest.empty() || rest[0] != '-') return Fail(CannotParse(s, rest, "-"));
  rest.remove_prefix(1);
  // Exactly four digits are read. "1-Jan-24" fails here, and "1-Jan-20245" leaves "5", which is
  // reported as extra text.
  if (rest.size() < 4 || !IsDigit(rest[0]) || !IsDigit(rest[1]) || !IsDigit(rest[2]) ||
      !IsDigit(rest[3]))
    return Fail(CannotParse(s, rest, "2006"));
  int year =
      (rest[0] - '0') * 1000 + (rest[1] - '0') * 100 + (rest[2] - '0') * 10 + (rest[3] - '0');
  rest.remove_prefix(4);
  if (!rest.empty())
    return Fail(orvo::NewError(
        fmt::format("parsing time {}: extra text: {}", util::GoQuote(s), util::GoQuote(rest))));
  namespace chr = std::chrono;
  chr::year_month_day ymd{chr::year(year), chr::month(static_cast<unsigned>(month)),
                          chr::day(static_cast<unsigned>(day))};
  // The calendar check needs day, month and year together: 29-Feb-2024 passes, 29-Feb-2023 does
  // not.
  if (day < 1 || !ymd.ok())
    return Fail(orvo::NewError(fmt::format("parsing time {}: day out of range", util::GoQuote(s))));
  // Dividing by one second turns the day count into a plain number of seconds: 1-Jan-2024 is day
  // 19723, times 86400 gives 1704067200. Days before 1970 give negative numbers.
  return static_cast<std::int64_t>(chr::sys_days(ymd).time_since_epoch() / chr::seconds(1));
}

orvo::Result<std::int64_t> parseSearchInt(std::string_view s) {
  auto fail = [&](const char* why) {
    return Fail(
        orvo::NewError(fmt::format("strconv.ParseInt: parsing {}: {}", util::GoQuote(s), why)));
  };
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return fail("invalid syntax");
  // The digits are gathered without sign in an unsigned number, which has room for the magnitude
  // of the lowest signed value and wraps in a defined way on overflow.
  std::uint64_t v = 0;
  bool over = false;
  for (char c : d) {
    if (!IsDigit(c)) return fail("invalid syntax");
    // Tested before the multiplication, while v is still exact. With v at 1844674407370955161 a
    // further 5 just fits and a 6 does not. The loop goes on after an overflow, so a later
    // character that is no digit is still reported as invalid syntax, not as out of range.
    if (v > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) over = true;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
  if (over || v > limit) return fail("value out of range");
  // That lowest value is returned directly, because its magnitude has no positive signed form that
  // could be negated.
  if (neg)
    return v == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// Gives the CTE names a short, fixed form for arbitrary text; equal texts must give equal names
// for repeated criteria to merge. The length is passed on, so a zero byte does not end the input.
std::string md5Hex(std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  out.reserve(len * 2);
  // Two digits for each byte, with a leading zero where needed, make 32 characters for MD5's 16
  // bytes. Without the padding, bytes 1 and 17 would read the same as 17 and 1.
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::search
