/*
 * Checks the vCard writer and the REPORT query decoder through tables of named cases, without a
 * store or a server. The writer is tested for exact output, for refusals that leave the target
 * text alone, and for cards that survive a write and a second read. The query tests parse XML text
 * and then take the same two steps a request does, filling the record first and decoding root and
 * record together. An orvo::Error counts as true when it holds a failure, so ASSERT_FALSE on it
 * means success.
 */
#include "internal/engines/web/dav/webdav/carddav/carddav.h"

#include <gtest/gtest.h>

#include "internal/engines/web/dav/webdav/carddav/elements.h"

namespace orvo::engines::web::dav::webdav::carddav {
namespace {

using vcard::Field;

// Makes a field from value, parameters and group in that order, so a case spells out only what it
// needs: F("3.0") has neither parameters nor a group.
vcard::Field F(std::string v, vcard::Params p = {}, std::string g = {}) {
  return Field{std::move(v), std::move(p), std::move(g)};
}

// The cards list their properties in mixed order on purpose, so the expected text also proves the
// sorting. In the first case NOTE stands before N and FN in the card, yet the output runs VERSION,
// FN, N, NOTE.
TEST(VcardEncoder, CaseTable) {
  struct Case {
    const char* name;
    vcard::Card card;
    std::string want;  // the lines between BEGIN and END
  };
  // Backslashes are doubled once more by C++ in these literals: an expected "\\n" is a backslash
  // and the letter n in the output, while "\r\n" is a real line end.
  const std::vector<Case> cases = {
      {"VERSION first, then names in byte order; the comma of FN escaped, N's semicolons kept, "
       "a line feed as \\n",
       {{"VERSION", {F("3.0")}},
        {"NOTE", {F("one\ntwo")}},
        {"N", {F("Doe;John;;;")}},
        {"FN", {F("Doe, John")}}},
       "VERSION:3.0\r\nFN:Doe\\, John\r\nN:Doe;John;;;\r\nNOTE:one\\ntwo\r\n"},
      {"PHOTO unescaped, the same text in NOTE escaped",
       {{"VERSION", {F("3.0")}},
        {"PHOTO", {F("data:image/png;base64,AAAA")}},
        {"NOTE", {F("data:image/png;base64,AAAA")}}},
       "VERSION:3.0\r\nNOTE:data:image/png;base64\\,AAAA\r\nPHOTO:data:image/png;base64,AAAA\r\n"},
      {"a group, a parameter with two values written twice",
       {{"VERSION", {F("3.0")}}, {"TEL", {F("+1", {{"TYPE", {"work", "voice"}}}, "item1")}}},
       "VERSION:3.0\r\nitem1.TEL;TYPE=work;TYPE=voice:+1\r\n"},
      {"parameters in byte order; one holding a separator quoted",
       {{"VERSION", {F("3.0")}},
        {"ADR", {F(";;a;b;;;", {{"TYPE", {"home"}}, {"LABEL", {"a, b: c"}}})}}},
       "VERSION:3.0\r\nADR;LABEL=\"a, b: c\";TYPE=home:;;a;b;;;\r\n"},
      {"occurrences in card order, a backslash doubled, lower-case version skipped",
       {{"VERSION", {F("4.0")}},
        {"version", {F("3.0")}},
        {"EMAIL", {F("b@x"), F("a@x")}},
        {"NOTE", {F("C:\\dir")}}},
       "VERSION:4.0\r\nEMAIL:b@x\r\nEMAIL:a@x\r\nNOTE:C:\\\\dir\r\n"},
      {"CR LF and a lone CR written as \\n, in PHOTO too",
       {{"VERSION", {F("3.0")}},
        {"ADR", {F("Street 1\r\nTown;;;;;;")}},
        {"NOTE", {F("a\rb")}},
        {"PHOTO", {F("x\r\nEMAIL:evil@x")}}},
       "VERSION:3.0\r\nADR:Street 1\\nTown;;;;;;\r\nNOTE:a\\nb\r\nPHOTO:x\\nEMAIL:evil@x\r\n"},
      {"a list keeps its separators and its escaped comma",
       {{"VERSION", {F("3.0")}}, {"CATEGORIES", {F("a\\,b,c")}}},
       "VERSION:3.0\r\nCATEGORIES:a\\,b,c\r\n"},
      {"a long line is not folded",
       {{"VERSION", {F("3.0")}}, {"NOTE", {F(std::string(200, 'x'))}}},
       "VERSION:3.0\r\nNOTE:" + std::string(200, 'x') + "\r\n"},
  };
  // The output string is new for each case because Encode appends to its target; a shared one
  // would carry earlier cards along. The case name is printed on failure to tell which row broke.
  for (const auto& c : cases) {
    std::string out;
    ASSERT_FALSE(VcardEncoder{out}.Encode(c.card)) << c.name;
    EXPECT_EQ(out, "BEGIN:VCARD\r\n" + c.want + "END:VCARD\r\n") << c.name;
  }
}

// Each card breaks one rule, and the message must match exactly, including the quoted form of the
// bad text. The first case shows that the VERSION lookup is case-sensitive, though a lower-case
// version is skipped when the other properties are written.
TEST(VcardEncoder, Refused) {
  struct Case {
    const char* name;
    vcard::Card card;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"only a lower-case version",
       {{"version", {F("3.0")}}, {"FN", {F("x")}}},
       "vcard: VERSION field missing"},
      {"no version", {{"FN", {F("x")}}}, "vcard: VERSION field missing"},
      {"a name with a colon",
       {{"VERSION", {F("3.0")}}, {"X:Y", {F("x")}}},
       "vcard: bad property name \"X:Y\""},
      {"a group with a line break",
       {{"VERSION", {F("3.0")}}, {"FN", {F("x", {}, "a\nb")}}},
       "vcard: bad group \"a\\nb\""},
      {"a quote in a parameter",
       {{"VERSION", {F("3.0")}}, {"FN", {F("x", {{"X", {"a\"b"}}})}}},
       "vcard: parameter X cannot carry the value \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    // The text is filled beforehand so that a partly written card would show. The colon, group and
    // quote cases fail only after BEGIN and VERSION have been formatted, which is where output
    // could leak into the target.
    std::string out = "kept";
    auto err = VcardEncoder{out}.Encode(c.card);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.error) << c.name;
    EXPECT_EQ(out, "kept") << c.name;
  }
}

// Cards are compared, not texts, because the writer has its own layout. The input starts with FN
// and holds TYPE=work,voice, whereas the output sorts ADR first and writes a parameter value with
// a comma either quoted or as separate TYPE entries.
TEST(VcardEncoder, ReadsBackWhatItWrites) {
  auto card = vcard::Read(
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\\, B\r\nN:B;A;;;\r\nNOTE:x\\ny\\\\z\\;w\r\n"
      "item1.TEL;TYPE=work,voice:1\r\nCATEGORIES:x\\,y,z\r\nADR;LABEL=\"a;b\":;;s;t;;;\r\nEND:"
      "VCARD\r\n");
  ASSERT_TRUE(card) << card.error().Text();
  std::string text;
  ASSERT_FALSE(VcardEncoder{text}.Encode(*card));
  auto again = vcard::Read(text);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *card);
}

// Parses a literal into the captured element form that the decoders take; a parse failure is
// reported together with the parser's own message.
RawXMLValue Xml(std::string_view text) {
  auto v = internal::ReadXML(text);
  EXPECT_TRUE(v) << v.error().Text();
  return *v;
}

// The table covers one refusal for each check in the decoders plus a plain query that passes. The
// single query after it has every part set and is compared field by field.
TEST(CardDAVReport, QueryDecoding) {
  const std::string ns = "xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\"";
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"plain", "<C:filter test=\"allof\"><C:prop-filter name=\"FN\"/></C:filter>", ""},
      {"bad test", "<C:filter test=\"some\"/>", "carddav: invalid filter test value: \"some\""},
      {"bad match type",
       "<C:filter><C:prop-filter name=\"FN\"><C:text-match match-type=\"like\">a</C:text-match>"
       "</C:prop-filter></C:filter>",
       "carddav: invalid match type value: \"like\""},
      {"bad negate",
       "<C:filter><C:prop-filter name=\"FN\"><C:text-match negate-condition=\"maybe\">a"
       "</C:text-match></C:prop-filter></C:filter>",
       "carddav: invalid negate-condition value: \"maybe\""},
      {"is-not-defined with text-match",
       "<C:filter><C:prop-filter name=\"FN\"><C:is-not-defined/><C:text-match>a</C:text-match>"
       "</C:prop-filter></C:filter>",
       "carddav: failed to parse prop-filter: if is-not-defined is provided, text-match or "
       "param-filter can't be provided"},
      {"param is-not-defined with text-match",
       "<C:filter><C:prop-filter name=\"TEL\"><C:param-filter name=\"TYPE\"><C:is-not-defined/>"
       "<C:text-match>a</C:text-match></C:param-filter></C:prop-filter></C:filter>",
       "carddav: failed to parse param-filter: if is-not-defined is provided, text-match can't "
       "be provided"},
      {"allprop and prop in address-data",
       "<D:prop><C:address-data><C:allprop/><C:prop name=\"FN\"/></C:address-data></D:prop>",
       "carddav: only one of allprop or prop can be specified in address-data"},
  };
  for (const auto& c : cases) {
    // The prefixes D and C are declared on the root, so the case bodies can use both without
    // repeating the declarations.
    auto root = Xml("<C:addressbook-query " + ns + ">" + c.body + "</C:addressbook-query>");
    addressbookQuery q;
    ASSERT_FALSE(internal::DecodeElement(root, q)) << c.name;
    auto query = DecodeQuery(root, q);
    // An empty error text marks a case that must decode; the loop moves on before the checks meant
    // for failures.
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(query) << c.name << ": " << query.error().Text();
      continue;
    }
    ASSERT_FALSE(query) << c.name;
    // The status is looked up inside the error and must be 400, which shows that plain errors from
    // the nested filter decoders were given a status on the way out.
    const auto* he = internal::FindHTTPError(query.error());
    ASSERT_TRUE(he) << c.name;
    EXPECT_EQ(he->Code, 400) << c.name;
    // A substring search is used because the HTTP error may put text of its own around the
    // decoder's message.
    EXPECT_NE(query.error().Text().find(c.error), std::string::npos)
        << c.name << ": " << query.error().Text();
  }

  auto root = Xml("<C:addressbook-query " + ns +
                  "><D:prop><C:address-data><C:prop name=\"FN\"/><C:prop name=\"EMAIL\"/>"
                  "</C:address-data></D:prop><C:filter><C:prop-filter name=\"FN\" test=\"anyof\">"
                  "<C:text-match match-type=\"starts-with\" negate-condition=\"yes\">Jo"
                  "</C:text-match><C:param-filter name=\"TYPE\"><C:is-not-defined/>"
                  "</C:param-filter></C:prop-filter></C:filter><C:limit><C:nresults>2"
                  "</C:nresults></C:limit></C:addressbook-query>");
  addressbookQuery q;
  ASSERT_FALSE(internal::DecodeElement(root, q));
  auto query = DecodeQuery(root, q);
  ASSERT_TRUE(query) << query.error().Text();
  EXPECT_EQ(query->DataRequest, (AddressDataRequest{{"FN", "EMAIL"}, false}));
  // The filter element has no test attribute while its prop-filter says "anyof". The empty value
  // here and "anyof" in the expected PropFilter show that the two levels are read separately and
  // neither inherits from the other.
  EXPECT_EQ(query->FilterTest, "");
  EXPECT_EQ(query->Limit, 2);
  ASSERT_EQ(query->PropFilters.size(), 1u);
  // The expected values trace the body: "Jo" with starts-with, negated by "yes", and a TYPE
  // param-filter whose is-not-defined leaves its text match unset.
  PropFilter want{"FN",
                  "anyof",
                  false,
                  {TextMatch{"Jo", true, "starts-with"}},
                  {ParamFilter{"TYPE", true, std::nullopt}}};
  EXPECT_EQ(query->PropFilters[0], want);
}

}  // namespace
}  // namespace orvo::engines::web::dav::webdav::carddav
