/*
 * Checks the parser, the formatter and the repair functions mostly through tables of inputs with
 * exact expected results, error texts included. The failure messages name the input, so a bad row
 * can be found without a debugger. One test goes the other way round: it formats addresses, reads
 * them back with this parser, then sends all of them to Python in one JSON array and compares the
 * answers by position.
 */
#include "internal/common/rawmessage/address.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/testsupport/python.h"

namespace orvo::common::rawmessage {
namespace {

// The same mistake can give different texts in different places. Inside angle brackets the address
// error is final, so the domain literal gives "mail: invalid string". Without brackets the text is
// read again as a phrase, which accepts it, and what is missing then is the angle address.
TEST(ParseAddress, GoErrorTexts) {
  struct Case {
    // For "a\xff@b" the bare address fails first and its error is dropped. The phrase then fails
    // on the same byte, which is why the expected text starts with "missing word in phrase".
    std::string_view in, err;
  } cases[] = {
      {"", "mail: no address"},
      {"   ", "mail: no address"},
      {"postmaster", "mail: missing '@' or angle-addr"},
      {"first.last", "mail: missing '@' or angle-addr"},
      {"John Smith", "mail: no angle-addr"},
      {"a@b.org, c@d.org", R"(mail: expected single address, got ", c@d.org")"},
      {"<a@b.org", "mail: unclosed angle-addr"},
      {"<user@[192.168.0.1]>", "mail: invalid string"},
      {"user@[192.168.0.1]", "mail: no angle-addr"},
      {"<>", "mail: invalid string"},
      {"<", "mail: no addr-spec"},
      {"<ab>", "mail: missing @ in addr-spec"},
      {"<a @b>", "mail: missing @ in addr-spec"},
      {"<a@", "mail: no domain in addr-spec"},
      {"<a@>", "mail: invalid string"},
      {"<.a@b>", "mail: leading dot in atom"},
      {"<a..b@c>", "mail: double dot in atom"},
      {"<a.@c>", "mail: trailing dot in atom"},
      {"<a@c.>", "mail: trailing dot in atom"},
      {R"(<""@b>)", "mail: empty quoted string in addr-spec"},
      {R"(<"open@b>)", "mail: empty quoted string in addr-spec"},
      {R"("open <a@b>)", "mail: missing word in phrase: mail: unclosed quoted-string"},
      {"\"bell\x07\" <a@b>",
       R"(mail: missing word in phrase: mail: bad character in quoted-string: '\a')"},
      {"\"ctl\x01\" <a@b>",
       R"(mail: missing word in phrase: mail: bad character in quoted-string: '\x01')"},
      {"\"esc\\\x7f\" <a@b>",
       R"(mail: missing word in phrase: mail: bad character in quoted-string: '\x7f')"},
      {"\"bad\xff\" <a@b>",
       R"(mail: missing word in phrase: mail: invalid utf-8 in quoted-string: "\"bad\xff\" <a@b>")"},
      {"a\xff@b", R"(mail: missing word in phrase: mail: invalid utf-8 in address: "a\xff@b")"},
      {"a@b (open", "mail: misformatted parenthetical comment"},
      {"A <a@b> (open", "mail: misformatted parenthetical comment"},
      {"Team: a@b, c@d;", "mail: group with multiple addresses"},
      {"Team: ;", "mail: empty group"},
      {"Team: a@b c@d;", "mail: expected comma"},
      {"Team: Inner: a@b;;", "mail: missing '@' or angle-addr"},
      // Folded lines are not white space here.
      {"A\r\n <a@b>", "mail: missing '@' or angle-addr"},
  };
  for (const auto& c : cases) {
    auto got = ParseAddress(c.in);
    // Must stop the test when parsing succeeds, because the next line reads the error of the
    // result.
    ASSERT_FALSE(got) << c.in << " gave " << got->Address;
    EXPECT_EQ(got.error().Text(), c.err) << c.in;
  }
}

// In "a@b,,c@d" the text after the first comma is ",c@d". As a display-name word it may hold both
// the comma and the '@', so the complaint is about the missing angle address and not about an
// empty entry. "(lead) a@b" ends the same way, since comments are not skipped ahead of an address.
TEST(ParseAddressList, GoErrorTexts) {
  struct Case {
    std::string_view in, err;
  } cases[] = {
      {"a@b,", "mail: no address"},
      {"a@b,,c@d", "mail: no angle-addr"},
      {"a@b c@d", "mail: expected comma"},
      {"a@b (c) (open", "mail: misformatted parenthetical comment"},
      {"(lead) a@b", "mail: no angle-addr"},
  };
  for (const auto& c : cases) {
    auto got = ParseAddressList(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.err) << c.in;
  }
}

// Covers both places for a name, before the angle address and in a trailing comment, with encoded
// words in each. "Jü Smith rgen" shows that encoded words join only when they are neighbours.
TEST(ParseAddress, Accepted) {
  struct Case {
    std::string_view in, name, addr;
  } cases[] = {
      {"john@example.org", "", "john@example.org"},
      {"  <john@example.org>  ", "", "john@example.org"},
      {"John Smith <js@example.org> (the boss)", "John Smith", "js@example.org"},
      {"js@example.org (John   Smith)", "John Smith", "js@example.org"},
      {"js@example.org (=?utf-8?q?J=C3=BCrgen?= Smith)", "Jürgen Smith", "js@example.org"},
      {"=?utf-8?q?J=C3=BC?= =?utf-8?q?rgen?= <j@example.org>", "Jürgen", "j@example.org"},
      {"=?utf-8?q?J=C3=BC?= Smith =?utf-8?q?rgen?= <j@example.org>", "Jü Smith rgen",
       "j@example.org"},
      {"J. Smith <js@example.org>", "J. Smith", "js@example.org"},
      {"Smith, (J) [x] <js@example.org>", "Smith, (J) [x]", "js@example.org"},
      {R"("john smith"@example.org)", "", "john smith@example.org"},
      {R"("a\"b" <x@y>)", "a\"b", "x@y"},
      {"\"Иван\" <иван@пример.рф>", "Иван", "иван@пример.рф"},
      {"Team: a@b;", "", "a@b"},
      {"Team: A <a@b> (c);  (d)", "A", "a@b"},
      {"a\t@ b", "", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseAddress(c.in);
    // An empty expected address marks a row that must be rejected: in "a\t@ b" the tab before the
    // '@' is not skipped.
    if (c.addr.empty()) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    // The result is dereferenced below, so a failed parse has to end the test here.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->Name, c.name) << c.in;
    EXPECT_EQ(got->Address, c.addr) << c.in;
  }
}

TEST(ParseAddressList, GroupsContributeTheirMembers) {
  // Holds a bare address, a group of two, a group without members and a quoted name followed by a
  // comment.
  auto got = ParseAddressList("a@b, Team: C <c@d>, e@f; , Empty: ;, \"G H\" <g@h> (x)");
  ASSERT_TRUE(got) << got.error().Text();
  // Four entries in input order: the group adds C and e@f in its place, and the empty group adds
  // nothing.
  std::vector<std::pair<std::string, std::string>> want = {
      {"", "a@b"}, {"C", "c@d"}, {"", "e@f"}, {"G H", "g@h"}};
  // Ends the test on a wrong count, before the loop indexes both vectors.
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*got)[i].Name, want[i].first);
    EXPECT_EQ((*got)[i].Address, want[i].second);
  }
}

// The local-part rows pair "a.b", which needs no quotes, with a leading, a double and a trailing
// dot, which do. The two Cyrillic names differ in a comma and come out in different word
// encodings, q and b.
TEST(AddressString, Forms) {
  struct Case {
    Address a;
    std::string_view want;
  } cases[] = {
      {{"", "john@example.org"}, "<john@example.org>"},
      {{"John Smith", "js@example.org"}, R"("John Smith" <js@example.org>)"},
      {{"a \"b\" \\c", "x@y"}, R"("a \"b\" \\c" <x@y>)"},
      {{"", "john smith@example.org"}, R"(<"john smith"@example.org>)"},
      {{"", "a.b@c"}, "<a.b@c>"},
      {{"", ".a@c"}, R"(<".a"@c>)"},
      {{"", "a..b@c"}, R"(<"a..b"@c>)"},
      {{"", "a.@c"}, R"(<"a."@c>)"},
      {{"", "x\"y@c"}, R"(<"x\"y"@c>)"},
      {{"", "local"}, "<local@>"},
      {{"", "a@b@c"}, R"(<"a@b"@c>)"},
      {{"Иван", "i@x.ru"}, "=?utf-8?q?=D0=98=D0=B2=D0=B0=D0=BD?= <i@x.ru>"},
      {{"Иван, Петр", "i@x.ru"}, "=?utf-8?b?0JjQstCw0L0sINCf0LXRgtGA?= <i@x.ru>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.String(), c.want) << c.a.Name << " " << c.a.Address;
}

// What String writes is read back to the same name and address by Python's
// email package.
TEST(AddressString, ParsesBackInPython) {
  // The names hold what is likely to break on the way: quotes and backslashes, a tab, characters
  // with a meaning inside encoded words, and a text too long for one encoded word.
  std::vector<Address> addrs = {
      {"", "plain@example.org"},
      {"John Smith", "js@example.org"},
      {"Quote \" and \\ back", "q@example.org"},
      {"", "john smith@example.org"},
      {"Смирнов Иван", "ivan@example.ru"},
      {"Смирнов, Иван (отдел продаж)", "ivan@example.ru"},
      {"Очень длинное имя отправителя, которое не помещается в одно закодированное слово",
       "long@example.ru"},
      {"Grüße_aus=Köln?", "k@example.de"},
      {"tab\tname", "t@example.org"},
      {"a=b", "ascii@example.org"},
  };
  // Gathers every formatted address so that Python is started once for the whole table.
  boost::json::array formatted;
  for (const auto& a : addrs) {
    formatted.emplace_back(a.String());
    auto back = ParseAddress(a.String());
    ASSERT_TRUE(back) << a.String() << ": " << back.error().Text();
    EXPECT_EQ(back->Address, a.Address) << a.String();
    // Our decoder quotes what follows an "=" of a decoded name, on purpose:
    // such a name does not come back the same (an ASCII one does).
    if (a.Name == "Grüße_aus=Köln?") {
      EXPECT_EQ(back->Name, "Grüße_aus=\"Köln?\"") << a.String();
    } else {
      EXPECT_EQ(back->Name, a.Name) << a.String();
    }
  }
  // The script decodes encoded words itself, because parseaddr leaves them as they are. It splits
  // at the last '@' and unquotes the local part, since Address holds that part without quotes.
  std::string out = testsupport::RunPython(R"(
import email.header, email.utils, json, sys
res = []
for s in json.load(sys.stdin):
    name, addr = email.utils.parseaddr(s)
    name = str(email.header.make_header(email.header.decode_header(name)))
    local, _, domain = addr.rpartition("@")
    res.append([name, email.utils.unquote(local) + "@" + domain])
print(json.dumps(res))
)",
                                           boost::json::serialize(formatted));
  auto parsed = boost::json::parse(out).as_array();
  ASSERT_EQ(parsed.size(), addrs.size());
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto row = parsed[i].as_array();
    // The name with "=" needs no exception here: the added quotes come from this code's decoder,
    // and Python gives back the original name.
    EXPECT_EQ(std::string(row[0].as_string()), addrs[i].Name) << formatted[i];
    EXPECT_EQ(std::string(row[1].as_string()), addrs[i].Address) << formatted[i];
  }
}

// In the row with inner quotes, the commas and blanks at both ends go first, then the quotes
// around the name. The two quotes left around "the" become blanks, hence the double blanks in the
// result. "Ivan <no-at-sign>" becomes empty because its brackets hold no '@'.
TEST(NormalizeAddress, Repairs) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"plain@example.org", "plain@example.org"},
      {"Ivan <ivan@x.ru>", R"("Ivan" <ivan@x.ru>)"},
      {R"( , "Ivan "the" Great"  <ivan@x.ru> , )", R"("Ivan  the  Great" <ivan@x.ru>)"},
      {"'\\Ivan\\' <ivan@x.ru>", R"("Ivan" <ivan@x.ru>)"},
      {"<ivan@x.ru>", "<ivan@x.ru>"},
      {"Ivan <no-at-sign>", ""},
      {"Ivan <a@b> <c@d>", R"("Ivan" <a@b>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeAddress(c.in), c.want) << c.in;
}

// In the "Bad <nothing>" row the first piece is dropped, the blank one is kept, and " c@z" keeps
// its blank, which gives " ,  c@z". The comma at the end starts no further piece.
TEST(NormalizeAddressList, SplitsOutsideQuotes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {R"("Smith, John" <js@x>, Ann <a@y>)", R"("Smith, John" <js@x>, "Ann" <a@y>)"},
      {"a@x, b@y", "a@x,  b@y"},
      {R"("a\", b" <a@x>)", R"("a\ , b" <a@x>)"},
      {R"("a\\", b <b@y>)", R"("a\\", "b" <b@y>)"},
      {"Bad <nothing>, , c@z,", " ,  c@z"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeAddressList(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvo::common::rawmessage
