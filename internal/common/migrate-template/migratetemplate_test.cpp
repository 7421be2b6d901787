/*
 * Checks the filling of placeholders at three levels: Expand on plain strings, a wrapped migration
 * source, and a migrator on a real database. The two Expand tests compare whole outputs and whole
 * error texts. The other two build a table of files in memory, make an FSSource from it and pass
 * that through Wrap with variables, so that the placeholders are filled when a step is read. The
 * database test wraps one inner source again for another prefix and gives each migrator its own
 * version table.
 */
#include "internal/common/migrate-template/migratetemplate.h"

#include <gtest/gtest.h>

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/dbi/pgtest/pgtest.h"
#include "internal/common/trace/trace.h"

namespace orvo::common::migratetemplate {
namespace {

namespace trace = orvo::common::trace;
namespace pgpool = orvo::common::dbi::pgpool;
namespace gq = orvo::common::dbi::gq;

// A missing variable is not an error but expands to the text "<no value>". A dash inside the
// braces eats the whitespace on its side, line breaks included: "x  {{- .prefix -}}\n  y" gives
// "xu12y". Braces that do not form "{{" pass through.
TEST(Expand, Placeholders) {
  M vars{{"prefix", "u12"}};
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(ALTER TABLE "{{.prefix}}_folder" ADD COLUMN x int;)",
       R"(ALTER TABLE "u12_folder" ADD COLUMN x int;)"},
      {"{{ .prefix }}_a {{.prefix}}_b", "u12_a u12_b"},
      {"CREATE TABLE {{.missing}}_t", "CREATE TABLE <no value>_t"},
      {"a {{/* a comment */}}b", "a b"},
      {"x  {{- .prefix -}}\n  y", "xu12y"},
      {"-- no placeholders: $1 {} { } }} 'quoted' \"q\"\n",
       "-- no placeholders: $1 {} { } }} 'quoted' \"q\"\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = Expand(c.in, vars);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// The number in the error is the line on which the action opens, so the first case, with one line
// before it, reports 2. The first four cases set no variables: they are refused for their syntax
// alone. In the last two the template is fine and the value is refused, for a quote or for a
// blank.
TEST(Expand, RefusedTemplatesAndValues) {
  struct Case {
    std::string in;
    M vars;
    std::string err;
  } cases[] = {
      {"ok\nCREATE TABLE {{.prefix", {}, "template: :2: unclosed action"},
      {"{{printf \"%s\" .prefix}}", {}, "template: :1: function \"printf\" not defined"},
      {"{{if .prefix}}x{{end}}", {}, "template: :1: unsupported action \"{{if .prefix}}\""},
      {"{{.a.b}}", {}, "template: :1: unsupported action \"{{.a.b}}\""},
      {"DROP TABLE \"{{.prefix}}_folder\"",
       {{"prefix", "x\"; DROP TABLE users; --"}},
       "template: :1: the value of .prefix is not a safe identifier fragment: \"x\"; DROP TABLE "
       "users; --\""},
      {"{{.prefix}}",
       {{"prefix", "a b"}},
       "template: :1: the value of .prefix is not a safe identifier fragment: \"a b\""},
  };
  for (const auto& c : cases) {
    auto got = Expand(c.in, c.vars);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

// A table of files as the embedding makes them (sorted by name).
struct Files {
  std::vector<std::pair<std::string, std::string>> data;
  std::vector<embed::File> files;
  explicit Files(std::vector<std::pair<std::string, std::string>> d) : data(std::move(d)) {
    // Reads the member data: the parameter d has already been moved from.
    for (const auto& [n, b] : data) files.push_back({n, b});
  }
  // With the copy constructor deleted there is no implicit move either, so the entries stay with
  // the strings they were made from.
  Files(const Files&) = delete;
};

TEST(TemplatedSource, ExpandsEveryReadWithTheSameVariables) {
  Files f({{"m/1_folders.down.sql", "DROP TABLE \"{{.prefix}}_folder\";"},
           {"m/1_folders.up.sql", "CREATE TABLE \"{{.prefix}}_folder\" (id int);"},
           {"m/2_broken.up.sql", "SELECT {{ 1;"}});
  embed::FS fs(f.files);
  auto inner = migrate::FSSource::New(fs);
  ASSERT_TRUE(inner);
  // Both WithVars set "prefix" and the later one wins, as the "u12" in the bodies below shows.
  // "other" is used by no file, which is not an error.
  auto src =
      Wrap(*inner, WithVars({{"prefix", "first"}, {"other", "o"}}), WithVars({{"prefix", "u12"}}));
  auto opened = src->Open("m");
  ASSERT_TRUE(opened) << opened.error().Text();
  migrate::Step up, down;
  // The reads return an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE((*opened)->ReadUp(1, up));
  ASSERT_FALSE((*opened)->ReadDown(1, down));
  EXPECT_EQ(up.body, "CREATE TABLE \"u12_folder\" (id int);");
  EXPECT_EQ(down.body, "DROP TABLE \"u12_folder\";");
  EXPECT_EQ(up.identifier, "folders");
  EXPECT_EQ(*(*opened)->Next(1), 2u);

  migrate::Step broken;
  // Opening succeeded although this file's template is broken; the error comes up when the step is
  // read. The identifier is filled in even then.
  auto e = (*opened)->ReadUp(2, broken);
  EXPECT_EQ(e.Text(), "template: :1: unclosed action");
  EXPECT_EQ(broken.identifier, "broken");
  // The inner source's answers pass unchanged.
  EXPECT_TRUE(trace::Is((*opened)->ReadUp(7, broken), migrate::ErrNotExist));
}

// Adds nothing of its own; the test body takes ctx and pool from the base.
class PerMailbox : public dbi::pgtest::PgTest {};

TEST_F(PerMailbox, OneSetOfFilesAppliedOncePerPrefix) {
  Files f({{"1_folder.up.sql",
            "CREATE TABLE \"{{.prefix}}_folder\" (id bigserial PRIMARY KEY, name text NOT NULL);"},
           {"2_index.up.sql",
            "CREATE UNIQUE INDEX \"{{.prefix}}_folder__name\" ON \"{{.prefix}}_folder\" (name);"}});
  embed::FS fs(f.files);
  auto inner = migrate::FSSource::New(fs);
  ASSERT_TRUE(inner);
  for (std::string prefix : {"a1b2c3", "d4e5f6"}) {
    auto src = Wrap(*inner, WithVars({{"prefix", prefix}}));
    // The version table carries the prefix too. With one shared table the second prefix would find
    // the steps already recorded by the first, and its tables would not be made.
    migrate::Migrator m(src, pool, migrate::Options{prefix + "_schema_migrations"});
    ASSERT_FALSE(m.Up(ctx)) << prefix;
    EXPECT_TRUE(trace::Is(m.Up(ctx), migrate::ErrNoChange));
  }
  // Sorted, so the result can be compared as a list: two tables for each of the two prefixes.
  auto tables = pgpool::Slice<std::string>(*pool).Query(
      ctx, gq::Raw("select tablename::text from pg_tables where schemaname = 'public' order by 1"));
  ASSERT_TRUE(tables) << tables.error().Text();
  EXPECT_EQ(*tables, (std::vector<std::string>{"a1b2c3_folder", "a1b2c3_schema_migrations",
                                               "d4e5f6_folder", "d4e5f6_schema_migrations"}));

  // An unsafe prefix never reaches the database, and the step is not applied.
  auto evil = Wrap(*inner, WithVars({{"prefix", "x\" (id int); DROP TABLE \"a1b2c3_folder"}}));
  migrate::Migrator m(evil, pool, migrate::Options{"evil_schema_migrations"});
  EXPECT_TRUE(m.Up(ctx));
  // Starts at a value that count(*) cannot give, so a query that left n unwritten could not pass
  // for a result.
  std::int64_t n = -1;
  ASSERT_FALSE(pgpool::Query(*pool).QueryRow(
      ctx, gq::Raw("select count(*) from pg_tables where tablename = 'a1b2c3_folder'"), n));
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace orvo::common::migratetemplate
