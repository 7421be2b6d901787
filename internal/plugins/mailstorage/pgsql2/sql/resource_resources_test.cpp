/*
 * Runs the resource and free-time statements against a test database and reads the results back.
 * The fixture's helpers create a category, an office or a resource and return its id, which the
 * tests use for filters, updates and deletes. Each test is one long sequence on shared rows, so
 * later expectations depend on the edits and deletions before them. The second test covers the
 * free-time settings, which are looked up by address or by token.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/resource_resources.h"

#include <gtest/gtest.h>

#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/freetime_settings.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {
namespace {

using testing::GroupwareTest;
using testing::P;

// Short creators with fixed field values, so a test names only what matters to it.
class ResourcesSql : public GroupwareTest {
 protected:
  // Creating a category returns no id, so the highest one is read back; this holds while nothing
  // else inserts.
  std::int64_t Category(const std::string& name) {
    types::Category c;
    c.Domain = kDomain;
    c.Name = name;
    c.Script = true;
    EXPECT_FALSE(CreateResourcesCategory(ctx, *pools, kDomain, c));
    return Count("select max(id) from resources_categories");
  }
  // The offset, days and hours are fixed here and checked after reading, to show that the lists
  // survive being stored as JSON.
  std::int64_t Office(const std::string& name) {
    types::Office o;
    o.Domain = kDomain;
    o.Name = name;
    o.Timezone = "+05";
    o.WorkDays = {"1", "2", "3"};
    o.WorkTime = {"09:30", "18:00"};
    EXPECT_FALSE(CreateResourcesOffice(ctx, *pools, kDomain, o));
    return Count("select max(id) from resources_offices");
  }
  // Needs no query for the id, since the create call sets it in the record.
  std::int64_t Resource(const std::string& name, std::int64_t cat,
                        std::optional<std::int64_t> office = {},
                        std::optional<std::string> script = {}) {
    types::Resource r;
    r.Domain = kDomain;
    r.Name = name;
    r.CategoryId = cat;
    r.OfficeId = office;
    r.Script = script;
    auto err = CreateResourcesResource(ctx, *pools, kDomain, r);
    EXPECT_FALSE(err) << err.Text();
    return r.Id;
  }
  // Lists resource names under the given filters, in the order returned. A failed read is reported
  // and gives an empty list.
  std::vector<std::string> Names(std::optional<std::int64_t> cat, std::optional<std::int64_t> off,
                                 std::vector<std::int64_t> ids, types::Pagination pagi = P("")) {
    auto page = GetResourcesResources(ctx, *pools, kDomain, cat, off, ids, pagi);
    EXPECT_TRUE(page) << page.error().Text();
    std::vector<std::string> out;
    // EXPECT_TRUE does not stop the helper, so a failed page must not be opened here.
    if (page)
      for (const auto& r : page->Items) out.push_back(r.Name);
    return out;
  }
};

// Takes the tables through create, filtered lists, paging, update and delete in one sequence.
TEST_F(ResourcesSql, CategoriesOfficesAndResources) {
  const auto rooms = Category("Rooms");
  const auto cars = Category("Cars");
  const auto north = Office("North");
  const auto south = Office("South");
  // The only resource with a script, so both a set and an absent one get read back.
  const auto a = Resource("Room A", rooms, north, std::string("mail()"));
  const auto b = Resource("Room B", rooms, south);
  Resource("Van", cars);
  Resource("Van", cars);  // no office: the key counts absent offices as different

  using V = std::vector<std::string>;
  EXPECT_EQ(Names({}, {}, {}), (V{"Van", "Van", "Room B", "Room A"}));  // newest first
  EXPECT_EQ(Names(rooms, {}, {}), (V{"Room B", "Room A"}));
  // All of category, office and search together: Room B drops out by its office, and the
  // small-letter search still matches \"Room A\".
  EXPECT_EQ(Names(rooms, north, {}, P("room")), (V{"Room A"}));
  EXPECT_EQ(Names({}, {}, {a}), (V{"Room A"}));
  // Ids and search must both hold, so Room A is listed by id but dropped by the search.
  EXPECT_EQ(Names({}, {}, {a, b}, P("B")), (V{"Room B"}));
  // Page 3 at two a page would start after row 4, and there are only four rows.
  EXPECT_EQ(Names({}, {}, {}, P("", 3, 2)), V{});
  // A page size of 0 gives no rows, not all of them.
  EXPECT_EQ(Names({}, {}, {}, P("", 1, 0)), V{});
  // A page past the end still counts every matching row.
  auto past = GetResourcesResources(ctx, *pools, kDomain, rooms, std::nullopt, {}, P("", 3, 2));
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->Items.empty());
  // Two rooms match, though page 3 shows neither.
  EXPECT_EQ(past->Total, 2);

  auto page = GetResourcesResources(ctx, *pools, kDomain, rooms, std::nullopt, {a}, P(""));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].OfficeId, north);
  EXPECT_EQ(page->Items[0].Script, "mail()");
  page = GetResourcesResources(ctx, *pools, kDomain, cars, std::nullopt, {}, P("", 1, 1));
  ASSERT_TRUE(page);
  // One item on the page, but the total counts both vans.
  EXPECT_EQ(page->Total, 2);
  EXPECT_FALSE(page->Items[0].OfficeId);
  EXPECT_FALSE(page->Items[0].Script);

  // Built from nothing but the fields below: no Domain, as the update takes it as an argument, and
  // no office, which the row had until now.
  types::Resource r;
  r.Id = b;
  r.Name = "Room B2";
  r.CategoryId = rooms;
  r.TransparentCalObjects = true;
  ASSERT_FALSE(UpdateResourcesResource(ctx, *pools, kDomain, r));
  page = GetResourcesResources(ctx, *pools, kDomain, std::nullopt, std::nullopt, {b}, P(""));
  ASSERT_TRUE(page && page->Items.size() == 1);
  EXPECT_EQ(page->Items[0].Name, "Room B2");
  // The office was South; updating with an absent one clears it.
  EXPECT_FALSE(page->Items[0].OfficeId);
  EXPECT_TRUE(page->Items[0].TransparentCalObjects);

  // A second category of one name in the domain is the database's error.
  types::Category dup;
  dup.Domain = kDomain;
  dup.Name = "Rooms";
  auto err = CreateResourcesCategory(ctx, *pools, kDomain, dup);
  // Here the create has to fail, so the Error must be true.
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("duplicate"), std::string::npos) << err.Text();

  auto cats = GetResourcesCategories(ctx, *pools, kDomain, P("car"));
  ASSERT_TRUE(cats && cats->Items.size() == 1);
  EXPECT_EQ(cats->Items[0].Name, "Cars");
  EXPECT_TRUE(cats->Items[0].Script);
  // A copy of the row as read, so it carries the Id the update looks for.
  types::Category cat = cats->Items[0];
  cat.Name = "Vehicles";
  cat.OfficeBind = true;
  ASSERT_FALSE(UpdateResourcesCategory(ctx, *pools, kDomain, cat));

  auto office = GetResourcesOffice(ctx, *pools, kDomain, north);
  ASSERT_TRUE(office) << office.error().Text();
  EXPECT_EQ(office->WorkDays, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(office->WorkTime, (std::vector<std::string>{"09:30", "18:00"}));
  // Edits the office just read and saves it whole; the name and hours go back unchanged.
  office->WorkDays = {"0"};
  office->Timezone = "-02";
  ASSERT_FALSE(UpdateResourcesOffice(ctx, *pools, kDomain, *office));
  auto offices = GetResourcesOffices(ctx, *pools, kDomain, P(""));
  ASSERT_TRUE(offices);
  ASSERT_EQ(offices->Items.size(), 2u);
  // Newest first puts South at 0 and the edited North at 1.
  EXPECT_EQ(offices->Items[1].WorkDays, std::vector<std::string>{"0"});
  EXPECT_EQ(offices->Items[1].Timezone, "-02");
  auto missing = GetResourcesOffice(ctx, *pools, kDomain, 999999);
  ASSERT_FALSE(missing);
  // The comparison looks for the no-rows error inside the traced one.
  EXPECT_TRUE(common::trace::Is(missing.error(), common::dbi::pgpool::ErrNoRows));

  // Deleting an office or a category deletes their resources.
  ASSERT_FALSE(DeleteResourcesOffice(ctx, *pools, kDomain, north));
  // Room A was in North and goes with it. Room B2 has no office since its update and stays.
  EXPECT_EQ(Names({}, {}, {}), (V{"Van", "Van", "Room B2"}));
  ASSERT_FALSE(DeleteResourcesCategory(ctx, *pools, kDomain, cars));
  // Both vans go with their category, leaving the room.
  EXPECT_EQ(Names({}, {}, {}), (V{"Room B2"}));
  ASSERT_FALSE(DeleteResourcesResource(ctx, *pools, kDomain, b));
  EXPECT_EQ(Names({}, {}, {}), V{});
}

// Covers saving, replacing, both ways of lookup, refused writes, column defaults and deletion of
// the free-time settings.
TEST_F(ResourcesSql, FreeTimeSettings) {
  auto none =
      GetShareFreeTimeData(ctx, *pools, kDomain, std::string("u@example.org"), std::nullopt);
  // No settings for the address is a successful read with an empty optional, not an error.
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);

  types::ShareFreeTimeData d;
  d.Domain = kDomain;
  d.Email = "u@example.org";
  d.Token = "tok1";
  d.Timezone = "+03";
  d.WorkDays = {"1", "2", "3", "4", "5"};
  d.WorkTime = {"10:00", "19:00"};
  d.TimeBetweenEventsMins = 15;
  ASSERT_FALSE(UpdateShareFreeTimeData(ctx, *pools, kDomain, d));
  // Same address, new token: the second save must replace the row, so the count below stays 1.
  d.Token = "tok2";
  d.TwoMonthRestriction = true;
  d.WorkDays = {"1"};
  ASSERT_FALSE(UpdateShareFreeTimeData(ctx, *pools, kDomain, d));
  EXPECT_EQ(Count("select count(*) from share_free_time_data"), 1);

  auto got = GetShareFreeTimeData(ctx, *pools, kDomain, std::nullopt, std::string("tok2"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Email, "u@example.org");
  EXPECT_EQ((*got)->WorkDays, std::vector<std::string>{"1"});
  EXPECT_EQ((*got)->WorkTime, (std::vector<std::string>{"10:00", "19:00"}));
  EXPECT_EQ((*got)->TimeBetweenEventsMins, 15);
  EXPECT_TRUE((*got)->TwoMonthRestriction);
  // The replaced token no longer leads to the settings.
  auto old = GetShareFreeTimeData(ctx, *pools, kDomain, std::nullopt, std::string("tok1"));
  ASSERT_TRUE(old);
  EXPECT_FALSE(*old);
  auto elsewhere =
      GetShareFreeTimeData(ctx, *pools, "other.example", std::nullopt, std::string("tok2"));
  EXPECT_FALSE(elsewhere);  // a domain without storage: the pool's error

  // Another user with a token already used fails and changes nothing.
  types::ShareFreeTimeData v = d;
  // v still carries tok2, which belongs to the first user, so this save must fail.
  v.Email = "v@example.org";
  EXPECT_TRUE(UpdateShareFreeTimeData(ctx, *pools, kDomain, v));
  // A fresh token rules out the clash as a cause, so the refusal can only come from the 40000
  // minutes.
  v.Token = "tok3";
  v.TimeBetweenEventsMins = 40000;
  EXPECT_TRUE(UpdateShareFreeTimeData(ctx, *pools, kDomain, v));
  EXPECT_EQ(Count("select count(*) from share_free_time_data"), 1);

  // The column defaults of a row named by domain, address and token only.
  Run("insert into share_free_time_data(domain, email, token) values ('example.org', "
      "'w@example.org', 'tok4')");
  auto w = GetShareFreeTimeData(ctx, *pools, kDomain, std::string("w@example.org"), std::nullopt);
  ASSERT_TRUE(w && *w);
  EXPECT_EQ((*w)->Timezone, "+03");
  EXPECT_TRUE((*w)->WorkDays.empty());
  EXPECT_EQ((*w)->TimeBetweenEventsMins, 0);

  ASSERT_FALSE(DeleteShareFreeTime(ctx, *pools, kDomain, "u@example.org"));
  // Deleting settings that are already gone is no error.
  ASSERT_FALSE(DeleteShareFreeTime(ctx, *pools, kDomain, "u@example.org"));
  // The row left is the one inserted by hand for the other address.
  EXPECT_EQ(Count("select count(*) from share_free_time_data"), 1);
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::sql
