// The typed key-value interface over the legacy table "settings".
#include <gtest/gtest.h>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/settingsdb/pgsql/plugin.h"
#include "internal/plugins/settingsdb/pgsql/test_plugin.h"

namespace orvo::plugins::settingsdb::pgsql {
namespace {

namespace gq = common::dbi::gq;
namespace pgpool = common::dbi::pgpool;

// The tests reach one table in two ways: plugin goes through its cache, while Row and Exec use db
// directly. A change made by Exec is therefore unknown to the plugin, as a change by another node
// would be.
class Legacy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = testing::OpenFresh(ctx);
    ASSERT_TRUE(o.plugin && o.db);
    plugin = o.plugin;
    db = o.db;
  }
  // The column as the database holds it.
  std::string Row(const std::string& name, const char* column) {
    // A column name cannot be a bound parameter, so it is joined into the text, while the row name
    // is bound as $1. A null column reads as 'null'.
    std::string v;
    auto err =
        pgpool::Query(*db).QueryRow(ctx,
                                    gq::Raw(std::string("select coalesce(") + column +
                                                "::text, 'null') from settings where name = $1",
                                            name),
                                    v);
    EXPECT_FALSE(err) << err.Text();
    return v;
  }
  void Exec(const std::string& sql) {
    auto err = pgpool::Exec(*db).Exec(ctx, gq::Raw(sql));
    ASSERT_FALSE(err) << err.Text();
  }

  common::Context ctx = common::Context::Background();
  std::shared_ptr<pgsqlSettingsDb> plugin;
  std::shared_ptr<pgpool::Pool> db;
};

TEST_F(Legacy, ValuesAreStoredNormalisedAndReadThroughTheCache) {
  // An orvo::Error is true when it holds an error, so ASSERT_FALSE means success here. A Result is
  // the reverse: true when it holds a value.
  ASSERT_FALSE(plugin->SetString(ctx, "s", "  Padded Text \t"));
  // A single string loses its outer white space but keeps its case and inner space. It is stored
  // as an array of one element.
  EXPECT_EQ(Row("s", "str_value"), "{\"Padded Text\"}");
  // List items are changed further: lower case, no spaces even inside, blank ones dropped. " A b "
  // becomes "ab", "   " vanishes and "C" becomes "c".
  ASSERT_FALSE(plugin->SetStringList(ctx, "l", {" A b ", "   ", "C"}));
  EXPECT_EQ(Row("l", "str_value"), "{ab,c}");
  ASSERT_FALSE(plugin->SetIntList(ctx, "i", {3, -1}));
  ASSERT_FALSE(plugin->SetFloatList(ctx, "f", {0.1, 2.5e10}));
  EXPECT_EQ(Row("f", "float_value"), "{0.1,25000000000}");
  ASSERT_FALSE(plugin->SetBool(ctx, "b", true));

  // Another node changes the rows: this node answers from its cache.
  Exec("update settings set str_value = '{other}', int_value = '{9}', bool_value = false");
  // Nothing was read before the update, so the old values can only come from the cache that the
  // setters filled.
  EXPECT_EQ(plugin->GetString(ctx, "s").value(), "Padded Text");
  EXPECT_EQ(plugin->GetStringList(ctx, "l").value(), (std::vector<std::string>{"ab", "c"}));
  EXPECT_EQ(plugin->GetIntList(ctx, "i").value(), (std::vector<int64_t>{3, -1}));
  EXPECT_TRUE(plugin->GetBool(ctx, "b").value());
  // A missing name reads as the empty value, and that is cached too.
  EXPECT_EQ(plugin->GetInt(ctx, "missing").value(), 0);
  Exec("insert into settings (name, int_value) values ('missing', '{7}')");
  EXPECT_EQ(plugin->GetInt(ctx, "missing").value(), 0);
  EXPECT_EQ(plugin->GetFloat(ctx, "none").value(), 0.0);
  EXPECT_FALSE(plugin->GetBool(ctx, "none").value());
}

TEST_F(Legacy, ListOperations) {
  // The first append creates the row. Items are normalised as in SetStringList, duplicates are
  // kept, and a blank item adds nothing without being an error.
  ASSERT_FALSE(plugin->StrListAppend(ctx, "l", " X y "));
  ASSERT_FALSE(plugin->StrListAppend(ctx, "l", "z"));
  ASSERT_FALSE(plugin->StrListAppend(ctx, "l", "z"));
  ASSERT_FALSE(plugin->StrListAppend(ctx, "l", "   "));
  EXPECT_EQ(Row("l", "str_value"), "{xy,z,z}");
  // The argument is normalised to "z", and both copies of it are removed.
  ASSERT_FALSE(plugin->StrListExclude(ctx, "l", "Z"));
  EXPECT_EQ(plugin->GetStringList(ctx, "l").value(), (std::vector<std::string>{"xy"}));
  // The lookup does not normalise its argument: "XY" is not found although "xy" is stored.
  EXPECT_TRUE(plugin->StrListContains(ctx, "l", "xy"));
  EXPECT_FALSE(plugin->StrListContains(ctx, "l", "XY"));

  ASSERT_FALSE(plugin->IntListAppend(ctx, "i", 5));
  ASSERT_FALSE(plugin->IntListAppend(ctx, "i", 6));
  ASSERT_FALSE(plugin->IntListExclude(ctx, "i", 5));
  EXPECT_TRUE(plugin->IntListContains(ctx, "i", 6));
  ASSERT_FALSE(plugin->FloatListAppend(ctx, "f", 1.5));
  EXPECT_TRUE(plugin->FloatListContains(ctx, "f", 1.5));
  ASSERT_FALSE(plugin->FloatListExclude(ctx, "f", 1.5));
  EXPECT_FALSE(plugin->FloatListContains(ctx, "f", 1.5));
  // Excluding from a missing row is no error.
  EXPECT_FALSE(plugin->IntListExclude(ctx, "nothing", 1));

  // The read above left {"xy"} in the cache, so the empty list below shows that Del clears the
  // cached value as well as the row.
  ASSERT_FALSE(plugin->Del(ctx, "l"));
  EXPECT_TRUE(plugin->GetStringList(ctx, "l").value().empty());
}

TEST_F(Legacy, BooleanOfARowWithoutOneFails) {
  Exec("insert into settings (name, str_value) values ('t', '{x}')");
  // The result must be an error, not the value false. A row whose bool_value is null differs from
  // a missing row, which reads as false.
  EXPECT_FALSE(plugin->GetBool(ctx, "t"));
}

}  // namespace
}  // namespace orvo::plugins::settingsdb::pgsql
