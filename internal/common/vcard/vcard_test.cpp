/*
 * Tests reading vCard text and the stored JSON form. Two sample cards, one in the style of a phone
 * and one of a desktop client, cover line ends, folding, groups, quoting and escapes together. A
 * table of broken cards pins the exact error texts, line numbers included. The stored form is
 * checked both by looking into the JSON and by decoding it back into an equal card.
 */
#include "internal/common/vcard/vcard.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace orvo::common::vcard {
namespace {

// As an address-book app on a phone writes a card: groups with labels,
// folded base64, a structured address, escapes.
constexpr std::string_view kPhoneCard =
    "BEGIN:VCARD\r\n"
    "VERSION:3.0\r\n"
    "PRODID:-//Apple Inc.//iPhone OS 17.0//EN\r\n"
    "N:Иванов;Пётр;Сергеевич;;\r\n"
    "FN:Пётр Иванов\r\n"
    "ORG:ООО \"Ромашка\"\\, филиал;Отдел продаж;\r\n"
    "item1.EMAIL;type=INTERNET;type=pref:petr@example.org\r\n"
    "item1.X-ABLabel:_$!<Other>!$_\r\n"
    "TEL;type=CELL;type=VOICE;type=pref:+7 (900) 000-00-00\r\n"
    "item2.ADR;type=HOME:;;ул. Ленина\\, 1;Москва;;101000;Россия\r\n"
    "NOTE:первая строка\\nвторая\\; с точкой с запятой\\\\ и обратной чертой\r\n"
    "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQE\r\n"
    " BAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8QEBEQCgwSExIQEw8QEBD/\r\n"
    "END:VCARD\r\n";

// vCard 4.0 as a desktop client writes it: LF line ends, a quoted
// multi-valued parameter, a tab fold, a value parameter, lower-case names.
constexpr std::string_view kDesktopCard =
    "begin:vcard\n"
    "version:4.0\n"
    "uid:urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1\n"
    "fn:Jane Doe\n"
    "tel;type=\"work,voice\";value=uri:tel:+1-555-555-5555\n"
    "email;pref=1:jane@example.com\n"
    "note:a long note that was\n"
    "\tfolded with a tab\n"
    "x-custom;x-param=a,b;x-param=c:v\n"
    "categories:work,friends\\, old,x\\;y\n"
    "end:vcard\n";

TEST(VcardRead, RealWorldCards) {
  auto phone = Read(kPhoneCard);
  ASSERT_TRUE(phone) << phone.error().Text();
  const Card& c = *phone;
  EXPECT_EQ(c.at("VERSION").at(0).Value, "3.0");
  EXPECT_EQ(c.at("N").at(0).Value, "Иванов;Пётр;Сергеевич;;");
  // Quotes matter only in parameters; in a value they are ordinary characters. The escaped comma
  // loses its backslash because ORG is not list-valued.
  EXPECT_EQ(c.at("ORG").at(0).Value, "ООО \"Ромашка\", филиал;Отдел продаж;");
  const Field& email = c.at("EMAIL").at(0);
  EXPECT_EQ(email.Group, "item1");
  // The parameter name is upper-cased, its values keep their case, and the two "type=" entries end
  // up in one list.
  EXPECT_EQ(email.Params, (Params{{"TYPE", {"INTERNET", "pref"}}}));
  EXPECT_EQ(c.at("X-ABLABEL").at(0).Group, "item1");
  EXPECT_EQ(c.at("TEL").at(0).Params.at("TYPE"),
            (std::vector<std::string>{"CELL", "VOICE", "pref"}));
  EXPECT_EQ(c.at("ADR").at(0).Value, ";;ул. Ленина, 1;Москва;;101000;Россия");
  EXPECT_EQ(c.at("ADR").at(0).Group, "item2");
  EXPECT_EQ(c.at("NOTE").at(0).Value,
            "первая строка\nвторая; с точкой с запятой\\ и обратной чертой");
  // The fold falls after "BAQE"; its leading blank must vanish, or the base64 would be broken.
  EXPECT_EQ(c.at("PHOTO").at(0).Value,
            "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCg"
            "sOCwkJDRENDg8QEBEQCgwSExIQEw8QEBD/");
  EXPECT_EQ(c.at("PHOTO").at(0).Params, (Params{{"ENCODING", {"b"}}, {"TYPE", {"JPEG"}}}));
  // Looking up a property without parameters gives an empty map, not a TYPE with no values.
  EXPECT_EQ(c.at("FN").at(0).Params, Params{});

  auto desk = Read(kDesktopCard);
  ASSERT_TRUE(desk) << desk.error().Text();
  const Card& d = *desk;
  EXPECT_EQ(d.at("VERSION").at(0).Value, "4.0");
  // The quoted comma does not split, so TYPE has one value here, where the same text unquoted
  // would give two.
  EXPECT_EQ(d.at("TEL").at(0).Params, (Params{{"TYPE", {"work,voice"}}, {"VALUE", {"uri"}}}));
  EXPECT_EQ(d.at("TEL").at(0).Value, "tel:+1-555-555-5555");
  EXPECT_EQ(d.at("NOTE").at(0).Value, "a long note that wasfolded with a tab");
  // The unquoted comma splits, and the second "x-param" adds to the first. The ":" ends the list,
  // leaving "v" as the value of the property.
  EXPECT_EQ(d.at("X-CUSTOM").at(0).Params.at("X-PARAM"), (std::vector<std::string>{"a", "b", "c"}));
  // In a list only the escaped comma keeps its backslash; the escaped semicolon is unescaped as
  // usual.
  EXPECT_EQ(d.at("CATEGORIES").at(0).Value, "work,friends\\, old,x;y");
  // The frame lines steer the reader and are not stored as properties, even when written in lower
  // case.
  EXPECT_FALSE(d.contains("BEGIN"));
  EXPECT_FALSE(d.contains("END"));
}

TEST(VcardRead, OlderFormsAndOrder) {
  // A type without "=" as older cards write it; two occurrences in order;
  // a lone CR as line end; a backslash before another letter is kept.
  auto c = Read(
      "BEGIN:VCARD\rVERSION:2.1\rTEL;HOME;VOICE:1\rTEL;WORK:2\rNOTE:C:\\dir\r"
      "END:VCARD\r\n\r\n");
  // The blank line after END is accepted; other text there would be refused.
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_EQ(c->at("TEL").size(), 2u);
  EXPECT_EQ(c->at("TEL")[0].Params.at("TYPE"), (std::vector<std::string>{"HOME", "VOICE"}));
  EXPECT_EQ(c->at("TEL")[1].Value, "2");
  EXPECT_EQ(c->at("NOTE")[0].Value, "C:\\dir");
}

TEST(VcardRead, Refused) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "vcard: no BEGIN:VCARD"},
      {"no BEGIN", "VERSION:3.0\r\nFN:x\r\n",
       "vcard: line 1: the card does not begin with BEGIN:VCARD"},
      {"no END", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:x\r\n", "vcard: no END:VCARD"},
      {"no VERSION", "BEGIN:VCARD\r\nFN:x\r\nEND:VCARD\r\n", "vcard: VERSION field missing"},
      {"a fold without leading blank",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:one\r\ntwo\r\nEND:VCARD\r\n",
       "vcard: line 4: no \":\" in the line"},
      {"a continuation first", " BEGIN:VCARD\r\nVERSION:3.0\r\nEND:VCARD\r\n",
       "vcard: line 1: a continuation with no line to continue"},
      {"an unclosed quote", "BEGIN:VCARD\r\nVERSION:3.0\r\nTEL;TYPE=\"work:1\r\nEND:VCARD\r\n",
       "vcard: line 3: an unclosed quote"},
      {"two cards",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nEND:VCARD\r\nBEGIN:VCARD\r\nVERSION:3.0\r\nEND:VCARD\r\n",
       "vcard: line 4: text after the end of the card"},
      {"nested", "BEGIN:VCARD\r\nVERSION:3.0\r\nBEGIN:VCARD\r\nEND:VCARD\r\nEND:VCARD\r\n",
       "vcard: line 3: a card inside a card"},
      {"another object", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
       "vcard: line 1: BEGIN of something not a VCARD"},
      {"a control character",
       std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:a\x01\r\nEND:VCARD\r\n"),
       "vcard: line 3: a control character"},
      {"not UTF-8", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:\xff\r\nEND:VCARD\r\n",
       "vcard: the text is not UTF-8"},
      {"a bad name", "BEGIN:VCARD\r\nVERSION:3.0\r\nF N:x\r\nEND:VCARD\r\n",
       "vcard: line 3: unexpected character in the property name"},
  };
  // The name of the case goes into the messages, as the texts alone are hard to tell apart.
  for (const auto& c : cases) {
    auto r = Read(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }
}

TEST(VcardStored, RoundTripAndShape) {
  auto c = Read(kPhoneCard);
  ASSERT_TRUE(c);
  const std::string json = EncodeStored(*c);
  auto v = boost::json::parse(json);
  // A property without parameters has null Params; one type parameter is a
  // one-element array; two occurrences are two elements in card order.
  const auto& fn = v.at("FN").as_array().at(0).as_object();
  EXPECT_TRUE(fn.at("Params").is_null());
  EXPECT_EQ(fn.at("Group").as_string(), "");
  // Value, Params and Group are written even when there is nothing in them, so a reader of the
  // JSON finds the same three keys in each occurrence.
  EXPECT_EQ(fn.size(), 3u);
  EXPECT_EQ(v.at("ADR").as_array().at(0).at("Params").at("TYPE").as_array().size(), 1u);
  auto back = DecodeStored(json);
  ASSERT_TRUE(back) << back.error().Text();
  // Field compares value, parameters and group, so this also covers the line break and backslash
  // in NOTE and the group labels.
  EXPECT_EQ(*back, *c);

  auto two = Read("BEGIN:VCARD\nVERSION:3.0\nEMAIL:a@x\nEMAIL:b@x\nEND:VCARD\n");
  ASSERT_TRUE(two);
  auto arr = boost::json::parse(EncodeStored(*two)).at("EMAIL").as_array();
  // Must stop the test on a wrong size, since arr[1] is read next.
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[1].at("Value").as_string(), "b@x");

  // In turn: a top level that is no object, occurrences that are no array, a value that is no
  // text, and text that is no JSON.
  for (const char* bad : {"[]", "{\"FN\":{}}", "{\"FN\":[{\"Value\":1}]}", "not json"})
    EXPECT_FALSE(DecodeStored(bad)) << bad;
  // Group is left out and Params is null; both must come back empty.
  auto sparse = DecodeStored(R"({"FN":[{"Value":"x","Params":null}]})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->at("FN").at(0), (Field{"x", {}, ""}));
}

}  // namespace
}  // namespace orvo::common::vcard
