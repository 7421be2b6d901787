#include "cmd/orvoctl/common/yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <boost/json.hpp>

namespace orvo::cmd::orvoctl::common {
namespace {

namespace json = boost::json;

std::string Yaml(std::string_view doc) {
  auto out = ToYaml(json::parse(doc));
  EXPECT_TRUE(out.has_value());
  return out.value_or("");
}

// The writer's own layout: children four columns in, values and list items
// aligned to that column.
TEST(ToYaml, BlockStyleFourSpacesKeysInOrder) {
  EXPECT_EQ(Yaml(R"({"version":"dev"})"), "version: dev\n");
  EXPECT_EQ(Yaml(R"({"domains":[]})"), "domains: []\n");
  EXPECT_EQ(Yaml(R"({"zeta":{"b":1,"a":[true,null]},"alpha":{}})"),
            "zeta:\n"
            "    b:  1\n"
            "    a:\n"
            "        -   true\n"
            "        -   null\n"
            "alpha: {}\n");
}

// Texts must come back as texts: a reader must not see a port, a switch or
// nothing where the server sent a string.
TEST(ToYaml, TextsThatLookTypedAreQuoted) {
  const char* texts[] = {"",           "8899",       "-1",   "1.5",  "true",
                         "False",      "yes",        "off",  "null", "~",
                         "2024-01-02", "0x1f",       "a: b", "#x",   "line1\nline2",
                         "Входящие",   "plain text", "*",    "- x",  "[a]"};
  for (const char* t : texts) {
    json::object o;
    o["k"] = t;
    auto out = ToYaml(o);
    ASSERT_TRUE(out) << t;
    YAML::Node n = YAML::Load(*out);
    ASSERT_TRUE(n["k"].IsScalar()) << t << "\n" << *out;
    EXPECT_EQ(n["k"].as<std::string>(), t) << *out;
    // yaml-cpp resolves no types; a plain (untagged "?") scalar that looks
    // typed would be read as that type by other readers.
    bool plainTyped = n["k"].Tag() == "?" && (std::string(t).empty() || isdigit(t[0]) ||
                                              t[0] == '-' || std::string(t) == "true" ||
                                              std::string(t) == "null" || std::string(t) == "~");
    EXPECT_FALSE(plainTyped) << *out;
  }
  EXPECT_EQ(Yaml(R"({"port":"8899","num":8899})"), "port: \"8899\"\nnum: 8899\n");
}

TEST(ToYaml, NumbersAndNullKeepTheirKinds) {
  YAML::Node n = YAML::Load(Yaml(R"({"i":-7,"u":18446744073709551615,"d":0.25,"z":null})"));
  EXPECT_EQ(n["i"].as<long long>(), -7);
  EXPECT_EQ(n["u"].as<unsigned long long>(), 18446744073709551615ull);
  EXPECT_DOUBLE_EQ(n["d"].as<double>(), 0.25);
  EXPECT_TRUE(n["z"].IsNull());
}

}  // namespace
}  // namespace orvo::cmd::orvoctl::common
