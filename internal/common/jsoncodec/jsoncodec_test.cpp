/*
 * Exercises the jsoncodec functions by turning values into JSON text and back and comparing both
 * with fixed expectations. The demo records supply the shapes: Boost.Describe lists their members,
 * and a field table or a type's own ToJson and FromJson can change how a member is coded. Most
 * encoding checks go through the Compact helper, while decoding checks fill a record prepared
 * beforehand, so they also show what a document leaves untouched. The expected strings include key
 * order, number spelling and error wording, so a change to any of these in the codec shows up here
 * as a mismatch.
 */
#include "internal/common/jsoncodec/jsoncodec.h"

#include <gtest/gtest.h>

#include "internal/common/trace/trace.h"

namespace jc = orvo::common::jsoncodec;
using namespace std::chrono_literals;

namespace demo {

// It has no description of its own, so the codec writes the underlying number: Blue appears as 2,
// and the Red default makes the zero record show 1 rather than 0.
enum class Color : int { Red = 1, Blue = 2 };

struct Inner {
  std::string Host;
  std::int64_t Port = 0;
  bool operator==(const Inner&) const = default;
};
// Boost.Describe finds this description by argument-dependent lookup, so it must stand in the
// type's own namespace. The empty first list means no base classes, and the order of the second is
// the order of the written keys.
BOOST_DESCRIBE_STRUCT(Inner, (), (Host, Port))

// One member of every supported kind.
struct All {
  bool B = false;
  std::int64_t I = 0;
  std::uint16_t U = 0;
  int Small = 0;
  double D = 0;
  float F = 0;
  std::string S;
  jc::Bytes Raw;
  std::vector<std::string> List;
  // Unlike List, this can tell absent from empty: without a value it is written as null, whereas
  // an empty List is written as [].
  std::optional<std::vector<std::int64_t>> Nums;
  std::map<std::string, int> M;
  std::optional<std::string> Opt;
  std::shared_ptr<Inner> Ptr;
  Inner Nested;
  jc::Time When;
  std::chrono::nanoseconds Wait{};
  Color C = Color::Red;
  jc::json::value Any;
  bool operator==(const All& o) const {
    // Ptr is compared by what it points to, since decoding allocates a new Inner. The null test
    // comes first, so both pointers are dereferenced only when neither is null. A member added to
    // All must be added here as well, or the round trip would not notice its loss.
    return B == o.B && I == o.I && U == o.U && Small == o.Small && D == o.D && F == o.F &&
           S == o.S && Raw == o.Raw && List == o.List && Nums == o.Nums && M == o.M &&
           Opt == o.Opt && (Ptr == nullptr) == (o.Ptr == nullptr) && (!Ptr || *Ptr == *o.Ptr) &&
           Nested == o.Nested && When == o.When && Wait == o.Wait && C == o.C && Any == o.Any;
  }
};
BOOST_DESCRIBE_STRUCT(All, (),
                      (B, I, U, Small, D, F, S, Raw, List, Nums, M, Opt, Ptr, Nested, When, Wait, C,
                       Any))

struct Keys {
  std::string Id;
  std::string NodeID;
  bool IsReply = false;
  std::vector<std::string> Tags;
  std::string Secret;
  Inner Conn;
  std::string Host;  // shadows Conn.Host: the shallower member wins
};
// In the table below, the first string names the member and the second its JSON key, where an
// empty key keeps the member's name. Members without an entry, such as Id and Host, are written
// under their own names.
BOOST_DESCRIBE_STRUCT(Keys, (), (Id, NodeID, IsReply, Tags, Secret, Conn, Host))
ORVO_FIELDS(Keys, {"NodeID", "nodeId", "", jc::OmitEmpty},
            {"IsReply", "is_reply", "", jc::OmitEmpty}, {"Tags", "", "", jc::OmitEmpty},
            {"Secret", "-", "", jc::Skip}, {"Conn", "", "", jc::Inline})

// Writes and reads itself: a bare number in a string.
struct Celsius {
  int v = 0;
  // Produces a JSON string rather than an object, so {-3} becomes "-3C".
  jc::json::value ToJson() const { return jc::json::string(std::to_string(v) + "C"); }
  orvo::Error FromJson(const jc::json::value& in) {
    // The error names only the JSON kind and this type, because a value cannot know where it sits.
    // The codec adds the place, such as Weather.Temp, on the way out.
    if (!in.is_string())
      return orvo::Error(
          std::make_shared<jc::UnmarshalTypeError>(jc::detail::KindText(in), "demo.Celsius"));
    // std::stoi stops at the first character that is not part of the number, so "21C" gives 21
    // without cutting off the unit.
    v = std::stoi(std::string(in.get_string()));
    return {};
  }
};
struct Weather {
  std::string City;
  Celsius Temp;
  std::int64_t Wind = 0;
};
BOOST_DESCRIBE_STRUCT(Weather, (), (City, Temp, Wind))

struct Outer {
  std::string Name;
  Inner In;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (Name, In))

}  // namespace demo

namespace {

std::string Compact(const auto& v) {
  auto r = jc::Marshal(v);
  // EXPECT is used because ASSERT needs a function returning void. The streamed r.error() is
  // evaluated only when the check fails, so it is not touched on success.
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or("");
}

TEST(JsonCodec, RoundTripOfEveryKind) {
  demo::All a;
  a.B = true;
  // The magnitude is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would change the last digit.
  a.I = -9007199254740993;
  a.U = 65535;
  a.Small = -7;
  a.D = 2.5;
  // Must come out as 0.1; widened to double first, it would print as 0.10000000149011612.
  a.F = 0.1f;
  a.S = "héllo \"q\"";
  a.Raw = {0, 1, 2, 250, 255};
  a.List = {"a", "b"};
  a.Nums = std::vector<std::int64_t>{1, 2};
  a.M = {{"z", 1}, {"a", 2}};
  a.Opt = "set";
  a.Ptr = std::make_shared<demo::Inner>(demo::Inner{"h", 5});
  a.Nested = {"n", 6};
  a.When = jc::Time(1714558830123456789ns);
  a.Wait = 1500ms;
  a.C = demo::Color::Blue;
  a.Any = jc::json::parse(R"({"k":[1,"x",null]})");
  std::string text = Compact(a);
  EXPECT_EQ(text, R"({"B":true,"I":-9007199254740993,"U":65535,"Small":-7,"D":2.5,"F":0.1,)"
                  R"("S":"héllo \"q\"","Raw":"AAEC+v8=","List":["a","b"],"Nums":[1,2],)"
                  R"("M":{"a":2,"z":1},"Opt":"set","Ptr":{"Host":"h","Port":5},)"
                  R"("Nested":{"Host":"n","Port":6},"When":"2024-05-01T10:20:30.123456789Z",)"
                  R"("Wait":1500000000,"C":2,"Any":{"k":[1,"x",null]}})");
  demo::All back;
  ASSERT_FALSE(jc::Unmarshal(text, back));
  EXPECT_EQ(back, a);

  // The zero record: empty collections are [] and {}, absent ones null.
  demo::All zero;
  EXPECT_EQ(Compact(zero),
            R"({"B":false,"I":0,"U":0,"Small":0,"D":0,"F":0,"S":"","Raw":"","List":[],)"
            R"("Nums":null,"M":{},"Opt":null,"Ptr":null,"Nested":{"Host":"","Port":0},)"
            R"("When":"0001-01-01T00:00:00Z","Wait":0,"C":1,"Any":null})");
  // Starts as a full copy of a, so a member that ends up empty was cleared by the decoder and not
  // merely left at its default.
  demo::All zeroBack = a;
  ASSERT_FALSE(jc::Unmarshal(Compact(zero), zeroBack));
  // null empties the optional, pointer and absent list; plain values take the zeros.
  EXPECT_FALSE(zeroBack.Nums.has_value());
  EXPECT_FALSE(zeroBack.Opt.has_value());
  EXPECT_EQ(zeroBack.Ptr, nullptr);
  EXPECT_EQ(zeroBack.When, jc::Time{});
  EXPECT_TRUE(zeroBack.List.empty());
  // Decoding a map merges into the existing entries.
  EXPECT_EQ(zeroBack.M, (std::map<std::string, int>{{"a", 2}, {"z", 1}}));
}

TEST(JsonCodec, KeyTable) {
  demo::Keys k;
  k.Id = "1";
  k.Secret = "pw";
  // Both hosts are set so that a leak of the shadowed one would show: the output has a single Host
  // key with "outer", and only Port comes up from Conn.
  k.Conn = {"inner", 7};
  k.Host = "outer";
  // Empty OmitEmpty members are left out, Skip is never written, Inline
  // members stand in the parent at the embedding's place.
  EXPECT_EQ(Compact(k), R"({"Id":"1","Port":7,"Host":"outer"})");
  k.NodeID = "n";
  k.IsReply = true;
  k.Tags = {"t"};
  EXPECT_EQ(Compact(k),
            R"({"Id":"1","nodeId":"n","is_reply":true,"Tags":["t"],"Port":7,"Host":"outer"})");

  demo::Keys in;
  in.Secret = "kept";
  // Neither the member name Secret nor the table's "-" reaches the skipped member, so it stays
  // "kept". Port lands in Conn, while Host goes to the outer member and leaves Conn.Host empty.
  ASSERT_FALSE(jc::Unmarshal(R"({"nodeId":"x","Secret":"no","-":"no","Port":9,"Host":"h"})", in));
  EXPECT_EQ(in.NodeID, "x");
  EXPECT_EQ(in.Secret, "kept");
  EXPECT_EQ(in.Conn.Port, 9);
  EXPECT_EQ(in.Host, "h");
  EXPECT_EQ(in.Conn.Host, "");
}

TEST(JsonCodec, DecodingIntoAnExistingRecord) {
  struct Case {
    const char* name;
    const char* doc;
    std::string host;
    std::int64_t port;
    const char* err;  // empty: success
  };
  // In the error texts, the name before the path is the record that directly holds the failing
  // field, and the path runs from the root: a bad Port gives Inner.In.Port, a bad In gives
  // Outer.In. A syntax error differs from a type error in that the text is parsed before anything
  // is stored, so Host stays "old" there, but is already "first" when Port fails.
  const Case cases[] = {
      {"absent key keeps the member", R"({"Name":"n"})", "old", 1, ""},
      {"unknown key ignored", R"({"Nope":1,"In":{"Port":2,"Extra":[]}})", "old", 2, ""},
      {"key matched without regard to case", R"({"in":{"HOST":"x","port":3}})", "x", 3, ""},
      {"exact key preferred over a folded one", R"({"In":{"host":"a","Host":"b"}})", "b", 1, ""},
      {"null leaves a plain value", R"({"In":{"Host":null}})", "old", 1, ""},
      {"type error stops, earlier keys stay", R"({"In":{"Host":"first","Port":"2"}})", "first", 1,
       "json: cannot unmarshal string into Go struct field Inner.In.Port of type int64"},
      {"record given a non-object", R"({"In":[1]})", "old", 1,
       "json: cannot unmarshal array into Go struct field Outer.In of type demo.Inner"},
      {"fraction into an integer", R"({"In":{"Port":1.5}})", "old", 1,
       "json: cannot unmarshal number 1.5 into Go struct field Inner.In.Port of type int64"},
      {"syntax error changes nothing", R"({"In":{"Host":"x"})", "old", 1,
       "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    // Rebuilt for each case, since decoding writes in place and one case's values would otherwise
    // leak into the next.
    demo::Outer o{"keep", {"old", 1}};
    auto err = jc::Unmarshal(c.doc, o);
    EXPECT_EQ(err.Text(), c.err) << c.name;
    EXPECT_EQ(o.In.Host, c.host) << c.name;
    EXPECT_EQ(o.In.Port, c.port) << c.name;
  }
  // Keys after the failing one are not applied.
  demo::Outer o{"keep", {"old", 1}};
  auto err = jc::Unmarshal(R"({"In":{"Port":true},"Name":"new"})", o);
  EXPECT_NE(orvo::common::trace::As<jc::UnmarshalTypeError>(err), nullptr);
  EXPECT_EQ(o.Name, "keep");
}

TEST(JsonCodec, IntegerRanges) {
  std::uint8_t small = 3;
  // 300 exceeds the uint8 maximum of 255; it is refused rather than wrapped to 44, and the target
  // keeps its 3.
  EXPECT_EQ(jc::Unmarshal("300", small).Text(),
            "json: cannot unmarshal number 300 into Go value of type uint8");
  EXPECT_EQ(small, 3);
  std::uint64_t big = 0;
  ASSERT_FALSE(jc::Unmarshal("18446744073709551615", big));
  EXPECT_EQ(big, std::numeric_limits<std::uint64_t>::max());
  std::int64_t neg = 0;
  // The same text that just filled the unsigned target is 2^64 - 1, beyond the int64 maximum of
  // 2^63 - 1.
  EXPECT_TRUE(jc::Unmarshal("18446744073709551615", neg));
  std::uint32_t u = 1;
  EXPECT_TRUE(jc::Unmarshal("-1", u));
  EXPECT_EQ(u, 1u);
}

TEST(JsonCodec, SelfCodingTypes) {
  demo::Weather w{"Oslo", {-3}, 4};
  EXPECT_EQ(Compact(w), R"({"City":"Oslo","Temp":"-3C","Wind":4})");
  demo::Weather back;
  ASSERT_FALSE(jc::Unmarshal(R"({"City":"Rome","Temp":"21C"})", back));
  EXPECT_EQ(back.Temp.v, 21);
  // The type's own error gets the record and field it sits in.
  EXPECT_EQ(
      jc::Unmarshal(R"({"Temp":5})", back).Text(),
      "json: cannot unmarshal number 5 into Go struct field Weather.Temp of type demo.Celsius");
}

TEST(JsonCodec, IndentedOutput) {
  demo::Outer o{"n", {"h", 1}};
  jc::json::value v = jc::ToValue(o);
  // New keys are appended, so E, O and L follow Name and In in the output. Empty containers stay
  // on one line even when indenting.
  v.as_object()["E"] = jc::json::array();
  v.as_object()["O"] = jc::json::object();
  v.as_object()["L"] = jc::json::array{1, jc::json::array{}};
  EXPECT_EQ(jc::Serialize(v, "", "  ").value(),
            "{\n"
            "  \"Name\": \"n\",\n"
            "  \"In\": {\n"
            "    \"Host\": \"h\",\n"
            "    \"Port\": 1\n"
            "  },\n"
            "  \"E\": [],\n"
            "  \"O\": {},\n"
            "  \"L\": [\n"
            "    1,\n"
            "    []\n"
            "  ]\n"
            "}");
  // The prefix goes at the start of each line after the first, ahead of the indent; the opening
  // brace has none.
  EXPECT_EQ(
      jc::MarshalIndent(o, ">", "\t").value(),
      "{\n>\t\"Name\": \"n\",\n>\t\"In\": {\n>\t\t\"Host\": \"h\",\n>\t\t\"Port\": 1\n>\t}\n>}");
}

TEST(JsonCodec, StringsAndNumbersAsWritten) {
  struct Case {
    jc::json::value v;
    const char* text;
  };
  const Case cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"tab\tnl\ncr\r\x01\x1f\b\f", R"("tab\tnl\ncr\r\u0001\u001f\b\f")"},
      {"bad \xff\xc3 utf8", R"("bad \ufffd\ufffd utf8")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
      {"Входящие", R"("Входящие")"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {-0.0, "-0"},
      {3.0, "3"},
      {std::uint64_t(18446744073709551615ull), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(jc::Serialize(c.v).value(), c.text) << c.text;
  EXPECT_EQ(jc::Serialize(jc::json::value(std::nan(""))).error().Text(),
            "json: unsupported value: NaN");
  // What is written is read back as the same text.
  std::string s;
  ASSERT_FALSE(jc::Unmarshal(R"("\u003ca\u0026b\u003e \u2028")", s));
  EXPECT_EQ(s, "<a&b> \xe2\x80\xa8");
}

TEST(JsonCodec, Times) {
  struct Case {
    jc::Time t;
    const char* text;
  };
  // Trailing zeros of the fraction are dropped, so 120ms is written as .12, and whole seconds have
  // no fraction. A default Time stands for year 1, not 1970.
  const Case cases[] = {
      {jc::Time(1ns), "1970-01-01T00:00:00.000000001Z"},
      {jc::Time(1714558830s + 120ms), "2024-05-01T10:20:30.12Z"},
      {jc::Time(1714558830s), "2024-05-01T10:20:30Z"},
      {jc::Time(-1s), "1969-12-31T23:59:59Z"},
      {jc::Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jc::FormatTime(c.t), c.text);
    auto back = jc::ParseTime(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // Offsets name the same instant; extra digits beyond nanoseconds are cut.
  EXPECT_EQ(jc::ParseTime("2024-05-01T13:20:30.123456789+03:00").value(),
            jc::Time(1714558830123456789ns));
  EXPECT_EQ(jc::ParseTime("2024-05-01T10:20:30.1234567891Z").value(),
            jc::Time(1714558830123456789ns));
  for (const char* bad : {"2024-05-01 10:20:30Z", "2024-02-30T00:00:00Z", "2024-05-01T10:20:30",
                          "2024-05-01T24:00:00Z", "1500-01-01T00:00:00Z", ""})
    EXPECT_FALSE(jc::ParseTime(bad).has_value()) << bad;

  jc::Time t{};
  EXPECT_EQ(jc::Unmarshal("5", t).Text(), "Time.UnmarshalJSON: input is not a JSON string");
}

TEST(JsonCodec, Base64) {
  // The lengths 0 to 6 cover each padding case: none, one and two equals signs.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    jc::Bytes b(s.begin(), s.end());
    auto back = jc::Base64Decode(jc::Base64Encode(b));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, b);
  }
  EXPECT_EQ(jc::Base64Encode(jc::Bytes{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  EXPECT_EQ(jc::Base64Decode("Zm9v\r\nYmFy").value(), (jc::Bytes{'f', 'o', 'o', 'b', 'a', 'r'}));
  // Four characters form a full group and the fifth is left alone, so the reported offset is the
  // input's length.
  EXPECT_EQ(jc::Base64Decode("Zm9vY").error().Text(), "illegal base64 data at input byte 5");
  EXPECT_EQ(jc::Base64Decode("Zm=v").error().Text(), "illegal base64 data at input byte 3");
  EXPECT_EQ(jc::Base64Decode("Zm9*").error().Text(), "illegal base64 data at input byte 3");
}

TEST(JsonCodec, ParseErrors) {
  std::string s = "kept";
  EXPECT_EQ(jc::Unmarshal("\"a\" x", s).Text(), "invalid character 'x' after top-level value");
  EXPECT_EQ(jc::Unmarshal("", s).Text(), "unexpected end of JSON input");
  // Offsets count from zero: the bracket after the comma is at 3. Syntax is reported before the
  // mismatch between an array and a string target.
  EXPECT_EQ(jc::Unmarshal("[1,]", s).Text(), "invalid character ']' at offset 3");
  EXPECT_EQ(s, "kept");
}

TEST(JsonCodec, UnorderedMapsAreWrittenSorted) {
  std::unordered_map<std::string, int> m{{"b", 1}, {"a", 2}, {"c", 3}, {"B", 4}};
  // Keys sort by byte value, which puts the capital B (0x42) before a (0x61).
  EXPECT_EQ(Compact(m), R"({"B":4,"a":2,"b":1,"c":3})");
}

}  // namespace

namespace demo {
// Passing itself to the base lets the record be coded through a Codable reference, with the
// members still taken from the description below.
struct Params : jc::CodableRecord<Params> {
  std::string PluginName;
  std::int64_t Port = 0;
};
BOOST_DESCRIBE_STRUCT(Params, (), (PluginName, Port))
}  // namespace demo

namespace {
TEST(JsonCodec, CodableThroughItsBase) {
  std::shared_ptr<jc::Codable> p = std::make_shared<demo::Params>();
  // Only the base type is visible here, yet the derived members are filled, and pluginname still
  // matches PluginName without regard to case.
  ASSERT_FALSE(jc::Unmarshal(R"({"pluginname":"x","Port":5})", *p));
  EXPECT_EQ(Compact(p), R"({"PluginName":"x","Port":5})");
  std::shared_ptr<jc::Codable> none;
  EXPECT_EQ(Compact(none), "null");
  // An empty base pointer cannot be filled: the codec does not know the type.
  EXPECT_TRUE(jc::Unmarshal(R"({"Port":1})", none));
}
}  // namespace
