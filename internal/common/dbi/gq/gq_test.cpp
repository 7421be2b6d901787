/*
 * Pins down the exact SQL text and bound arguments the query builder gives, with no database
 * involved. The tests build statements from a small table description, render them with ToSQL and
 * compare the text, the argument list or the error. Since the strings are compared in full, a
 * change in quoting, spacing, parentheses or placeholder numbering shows up here as a failure.
 */
#include "internal/common/dbi/gq/gq.h"

#include <gtest/gtest.h>

namespace orvo::common::dbi::gq {
namespace {

// A table description as the SQL modules write them.
struct Folders {
  // T comes first because members are initialised in declaration order and the identifiers below
  // are made from it.
  AliasedTable T;
  Ident ID, Name, Owner;
  explicit Folders(std::string_view alias = {})
      : T(Table("folder", "fol", alias)),
        ID(T.Col("id")),
        Name(T.Col("name")),
        Owner(T.Col("owner")) {}
};

// Folds both outcomes into one string, so that a single comparison can expect either SQL or an
// error marked by the prefix.
std::string Text(const Dataset& d) {
  auto r = d.ToSQL();
  if (!r) return "error: " + r.error().Text();
  return r->text;
}

TEST(Table, AliasIsTheFirstGivenOptionalOne) {
  EXPECT_EQ(Table("t", "fol").Alias(), "fol");
  EXPECT_EQ(Table("t", "fol", "f2", "f3").Alias(), "f2");
  // An empty optional alias counts as not given, which lets Folders pass its own empty default
  // through and still end up with fol.
  EXPECT_EQ(Table("t", "fol", "").Alias(), "fol");
  EXPECT_EQ(dt::TabName(Table("t", "fol", "f2")), "t");
  Folders f2("f2");
  EXPECT_EQ(Text(From(f2.T).Select(f2.ID)), R"(SELECT "f2"."id" FROM "folder" AS "f2")");
  // An empty alias gives unqualified columns.
  auto bare = Table("t", "");
  EXPECT_EQ(Text(From(bare).Select(bare.Col("c"))), R"(SELECT "c" FROM "t")");
}

TEST(Statements, ShapesOfEveryKind) {
  Folders f;
  // The statements are rendered while this array is built; args lists the values in placeholder
  // order, so LIMIT 5 after two conditions is $3 and the third argument.
  struct Case {
    std::string name;
    orvo::Result<SQL> got;
    std::string want;
    std::vector<Value> args;
  } cases[] = {
      {"select",
       From(f.T).Select(f.ID, f.Name).Where(f.Name.Eq("x")).ToSQL(),
       R"(SELECT "fol"."id", "fol"."name" FROM "folder" AS "fol" WHERE ("fol"."name" = $1))",
       {"x"}},
      {"select, two conditions and order",
       From(f.T).Where(f.Name.Eq("x"), f.ID.Gt(3)).Order(f.ID.Desc()).Limit(5).ToSQL(),
       R"(SELECT * FROM "folder" AS "fol" WHERE (("fol"."name" = $1) AND ("fol"."id" > $2)) ORDER BY "fol"."id" DESC LIMIT $3)",
       {"x", 3, 5}},
      {"insert record",
       Insert(f.T).Rows(Record{{f.Name, "n"}, {f.Owner, "o"}}).Returning(f.ID).ToSQL(),
       R"(INSERT INTO "folder" ("name", "owner") VALUES ($1, $2) RETURNING "id")",
       {"n", "o"}},
      {"insert rows and conflict",
       Insert(f.T)
           .Rows(Record{{f.Name, "a"}}, ColRecord{{"name", "b"}})
           .OnConflict(DoUpdate({"name"}, Record{{f.Owner, Excluded("owner")}}))
           .ToSQL(),
       R"(INSERT INTO "folder" ("name") VALUES ($1), ($2) ON CONFLICT ("name") DO UPDATE SET "owner"="excluded"."owner")",
       {"a", "b"}},
      {"insert cols and values",
       Insert(f.T).Cols(f.Name, f.Owner).Vals("a", 1).ToSQL(),
       R"(INSERT INTO "folder" ("name", "owner") VALUES ($1, $2))",
       {"a", 1}},
      {"update",
       Update(f.T).Set(Record{{f.Name, "n"}}).Where(f.ID.Eq(7)).Returning(f.ID).ToSQL(),
       R"(UPDATE "folder" AS "fol" SET "name"=$1 WHERE ("fol"."id" = $2) RETURNING "fol"."id")",
       {"n", 7}},
      {"delete",
       Delete(f.T).Where(dt::DC(f.ID).Eq(7)).ToSQL(),
       R"(DELETE FROM "folder" WHERE ("id" = $1))",
       {7}},
      {"array any and functions",
       From(f.T)
           .Select(dt::Count1(), dt::ArrayAgg(f.Name), dt::SplitPart(f.Name, "|", 2))
           .Where(f.Name.Eq(dt::AnyText(types::TextArray{"a", "b"})), f.ID.Lt(dt::Now()))
           .ToSQL(),
       R"(SELECT count(1), array_agg("fol"."name"), split_part("fol"."name", $1, $2) FROM "folder" AS "fol" WHERE (("fol"."name" = any($3)) AND ("fol"."id" < now())))",
       {"|", 2, types::TextArray{"a", "b"}}},
      {"subquery and lock",
       From(f.T)
           .Where(f.ID.In(
               From(Folders("f2").T).Select(Folders("f2").ID).Where(Folders("f2").Owner.Eq("o"))))
           .Limit(1)
           .ForUpdate(LockWait::SkipLocked)
           .ToSQL(),
       R"(SELECT * FROM "folder" AS "fol" WHERE ("fol"."id" IN (SELECT "f2"."id" FROM "folder" AS "f2" WHERE ("f2"."owner" = $1))) LIMIT $2 FOR UPDATE SKIP LOCKED)",
       {"o", 1}},
      {"literal",
       From(f.T).Where(L("? @> ?", f.Name, "x"), f.ID.In({1, 2})).ToSQL(),
       R"(SELECT * FROM "folder" AS "fol" WHERE ("fol"."name" @> $1 AND ("fol"."id" IN ($2, $3))))",
       {"x", 1, 2}},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().Text();
    EXPECT_EQ(c.got->text, c.want) << c.name;
    EXPECT_EQ(c.got->args, c.args) << c.name;
  }
}

TEST(Statements, ValuesNeverReachTheText) {
  Folders f;
  // The value holds both quote characters and a closing parenthesis, which would end a literal or
  // an identifier if it were pasted into the text.
  std::string evil = "x'); DROP TABLE folder; --\"";
  auto sql = Insert(f.T).Rows(Record{{f.Name, evil}}).ToSQL();
  ASSERT_TRUE(sql);
  EXPECT_EQ(sql->text.find("DROP"), std::string::npos);
  ASSERT_EQ(sql->args.size(), 1u);
  EXPECT_EQ(sql->args[0], Value(evil));
}

TEST(Statements, IdentifiersOutsideThePatternFailTheStatement) {
  // The 64-letter name is one past the longest accepted, the 63 letters tested below; PostgreSQL
  // itself cuts names at 63 bytes by default.
  for (std::string bad :
       std::vector<std::string>{"a\"b", "a b", "1abc", "", "x;drop", std::string(64, 'a')}) {
    auto t = Table(bad, "a");
    auto r = From(t).ToSQL();
    ASSERT_FALSE(r) << bad;
    // A search with rfind from position 0 can match just at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(r.error().Text().rfind("invalid sql identifier", 0), 0u) << r.error().Text();
  }
  EXPECT_TRUE(dt::ValidIdentifier("u0123abcdef_folder"));
  EXPECT_TRUE(dt::ValidIdentifier(std::string(63, 'a')));
}

TEST(Statements, RecordKeepsTheLastValueOfAColumn) {
  Folders f, g("g");
  // The two keys differ in alias, fol against g, but both reduce to name in the SET list, so one
  // assignment and one argument remain.
  Record r{{f.Name, "first"}, {g.Name, "second"}};
  auto sql = Update(f.T).Set(r).ToSQL();
  ASSERT_TRUE(sql);
  EXPECT_EQ(sql->text, R"(UPDATE "folder" AS "fol" SET "name"=$1)");
  EXPECT_EQ(sql->args, std::vector<Value>{"second"});
}

TEST(Statements, BuildErrorsSurfaceFromToSQL) {
  Folders f;
  EXPECT_EQ(Text(Update(f.T)), "error: an update needs values to set");
  EXPECT_EQ(Text(Insert(f.T).Rows(ColRecord{{"a", 1}}, ColRecord{{"b", 2}})),
            "error: rows with different columns");
  // As an unsigned 64-bit number -1 is 18446744073709551615, above the int64 maximum of
  // 9223372036854775807, so no bigint can carry it.
  auto unusable = Insert(f.T).Rows(Record{{f.ID, std::uint64_t(-1)}}).ToSQL();
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().Text(),
            "18446744073709551615 is greater than maximum value for int64");
}

}  // namespace
}  // namespace orvo::common::dbi::gq
