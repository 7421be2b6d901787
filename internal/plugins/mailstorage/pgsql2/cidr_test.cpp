#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/cidr.h"
#include "internal/plugins/mailstorage/pgsql2/services_fixture.h"

namespace orvo::plugins::mailstorage::pgsql2 {
namespace {

namespace trace = common::trace;
using Texts = std::vector<std::string>;
using Clock = common::ttlcache::Clock;

// A second server node on the same database, whose caches run on a clock
// the test moves.
class Node : public pgStorage {
 public:
  explicit Node(std::atomic<Clock::rep>& ticks) {
    cacheClock = [&ticks] { return Clock::time_point(Clock::duration(ticks.load())); };
  }
};

class CIDRTest : public StorageServices {
 protected:
  void SetUp() override {
    StorageServices::SetUp();
    AddDomain("other.org");
  }

  std::int64_t AddPool(const std::string& name, const Texts& ips,
                       const std::string& domain = "example.org") {
    types::CIDRAccessPool pl;
    pl.Name = name;
    pl.IPs = ips;
    auto err = plugin->AddUpdateCIDRAccessPool(ctx, domain, pl);
    EXPECT_FALSE(err) << err.Text();
    return IdOf(name, domain);
  }
  std::int64_t IdOf(const std::string& name, const std::string& domain = "example.org") {
    for (const auto& pl : Pools(domain).Items)
      if (pl.Name == name) return pl.ID;
    ADD_FAILURE() << "no pool " << name;
    return 0;
  }
  Page<types::CIDRAccessPool> Pools(const std::string& domain = "example.org",
                                    types::Pagination pagi = {}) {
    auto page = plugin->GetCIDRAccessPoolsList(ctx, domain, pagi);
    EXPECT_TRUE(page) << page.error().Text();
    return page ? *page : Page<types::CIDRAccessPool>{};
  }
  // Name and addresses of each pool in list order.
  std::vector<std::pair<std::string, Texts>> PoolTexts(const std::string& domain = "example.org") {
    std::vector<std::pair<std::string, Texts>> out;
    for (const auto& pl : Pools(domain).Items) out.emplace_back(pl.Name, pl.IPs);
    return out;
  }
  orvo::Error SetPolicy(const std::string& group, const std::vector<std::int64_t>& ids) {
    types::CIDRAccessPolicy policy;
    policy.GroupName = group;
    for (auto id : ids) {
      auto pl = std::make_shared<types::CIDRAccessPool>();
      pl->ID = id;
      policy.Pools.push_back(pl);
    }
    return plugin->AddCIDRAccessPolicy(ctx, "example.org", policy);
  }
  // "group: pool,pool" per policy of the page, then the total.
  std::string Policies(types::Pagination pagi = {}) {
    auto page = plugin->GetCIDRAccessPolicyList(ctx, "example.org", pagi);
    EXPECT_TRUE(page) << page.error().Text();
    if (!page) return "";
    std::string out;
    for (const auto& p : page->Items) {
      out += p.GroupName + ":";
      for (const auto& pl : p.Pools) out += " " + pl->Name;
      out += "; ";
    }
    return out + "total " + std::to_string(page->Total);
  }
  Texts UsedGroups() {
    auto groups = plugin->GetCIDRUsedGroups(ctx, "example.org");
    EXPECT_TRUE(groups) << groups.error().Text();
    Texts out = groups ? *groups : Texts{};
    std::sort(out.begin(), out.end());
    return out;
  }
  // The parsed view as texts, "group=prefix,prefix" per group.
  static std::string ViewText(const cidr::GroupPrefixes& view) {
    std::string out;
    for (const auto& [group, prefixes] : view) {
      out += (out.empty() ? "" : " ") + group + "=";
      for (std::size_t i = 0; i < prefixes.size(); ++i)
        out += (i ? "," : "") + prefixes[i].String();
    }
    return out;
  }
  std::string View(pgStorage& node, const std::string& domain = "example.org") {
    auto view = node.GetCIDRAccessAllIPs(ctx, domain);
    if (!view) return "error: " + trace::UnTrace(view.error()).Text();
    return ViewText(*view);
  }
};

TEST_F(CIDRTest, PoolsAreSavedListedAndDeletedWithinTheirDomain) {
  auto office = AddPool("office", {"10.0.0.0/8"});
  AddPool("vpn_100%", {"2001:db8::/32"});
  // The same name again replaces the addresses instead of making a second
  // pool.
  EXPECT_EQ(AddPool("office", {"192.0.2.0/24", "192.0.2.7"}), office);
  // An update by id changes the addresses only, whatever the name says.
  types::CIDRAccessPool renamed{
      .ID = office, .Name = "renamed", .Domain = "", .IPs = {"10.1.0.0/16"}};
  ASSERT_FALSE(plugin->AddUpdateCIDRAccessPool(ctx, "example.org", renamed));
  auto other = AddPool("office", {"198.51.100.0/24"}, "other.org");

  using Listed = std::vector<std::pair<std::string, Texts>>;
  EXPECT_EQ(PoolTexts(), (Listed{{"vpn_100%", {"2001:db8::/32"}}, {"office", {"10.1.0.0/16"}}}));
  auto all = Pools();
  EXPECT_EQ(all.Total, 2);
  EXPECT_EQ(all.Items[1].Domain, "example.org");

  struct Case {
    types::Pagination pagi;
    Texts names;
    std::int64_t total;
  };
  std::vector<Case> cases = {
      {{"OFF", 0, 0}, {"office"}, 1},
      // The wildcards of a search are plain characters.
      {{"%", 0, 0}, {"vpn_100%"}, 1},
      {{"_", 0, 0}, {"vpn_100%"}, 1},
      {{"", 1, 1}, {"vpn_100%"}, 2},
      {{"", 2, 1}, {"office"}, 2},
      {{"nothing", 0, 0}, {}, 0},
  };
  for (const auto& c : cases) {
    auto page = Pools("example.org", c.pagi);
    Texts names;
    for (const auto& pl : page.Items) names.push_back(pl.Name);
    EXPECT_EQ(names, c.names) << c.pagi.Search << " " << c.pagi.PageNum;
    EXPECT_EQ(page.Total, c.total) << c.pagi.Search << " " << c.pagi.PageNum;
  }

  // Another domain on the same database can neither change nor delete the
  // pool by its id.
  types::CIDRAccessPool foreign{.ID = other, .Name = "", .Domain = "", .IPs = {"0.0.0.0/0"}};
  auto err = plugin->AddUpdateCIDRAccessPool(ctx, "example.org", foreign);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(fmt::format("CIDR pool {} of example.org not found", other)),
            std::string::npos)
      << err.Text();
  ASSERT_FALSE(plugin->DeleteCIDRAccessPool(ctx, "example.org", other));
  EXPECT_EQ(PoolTexts("other.org"), (Listed{{"office", {"198.51.100.0/24"}}}));

  ASSERT_FALSE(plugin->DeleteCIDRAccessPool(ctx, "example.org", office));
  EXPECT_EQ(PoolTexts(), (Listed{{"vpn_100%", {"2001:db8::/32"}}}));
}

TEST_F(CIDRTest, PoliciesArePagedByGroupAndFollowTheirPools) {
  auto p1 = AddPool("p1", {"10.0.0.0/8"});
  auto p2 = AddPool("p2", {"10.0.0.0/8", "192.0.2.7"});
  auto p3 = AddPool("p3", {"2001:db8::/32"});
  // Names in a collation that sorts lower-case "a" first: the pages still
  // follow byte order, the order a page is sorted in.
  Exec("alter table cidr_access_policy alter column group_name type text collate \"und-x-icu\"");
  for (const auto& g : {"C", "a", "B"}) ASSERT_FALSE(SetPolicy(g, {p3}));
  ASSERT_FALSE(SetPolicy("B", {p2, p3}));
  ASSERT_FALSE(SetPolicy("B", {p1, p2}));  // replaces 2 and 3 by 1 and 2

  EXPECT_EQ(Policies(), "B: p1 p2; C: p3; a: p3; total 3");
  EXPECT_EQ(Policies({"", 1, 2}), "B: p1 p2; C: p3; total 3");
  EXPECT_EQ(Policies({"", 2, 2}), "a: p3; total 3");
  EXPECT_EQ(Policies({"", 3, 2}), "total 0");
  EXPECT_EQ(Policies({"b", 0, 0}), "B: p1 p2; total 1");
  EXPECT_EQ(UsedGroups(), (Texts{"B", "C", "a"}));
  // Each prefix once, a single address as its own prefix.
  EXPECT_EQ(View(*plugin), "B=10.0.0.0/8,192.0.2.7/32 C=2001:db8::/32 a=2001:db8::/32");

  // A deleted pool leaves every policy; a group left without pools has none.
  ASSERT_FALSE(plugin->DeleteCIDRAccessPool(ctx, "example.org", p3));
  EXPECT_EQ(Policies(), "B: p1 p2; total 1");
  EXPECT_EQ(UsedGroups(), (Texts{"B"}));
  ASSERT_FALSE(plugin->DeleteCIDRAccessPolicy(ctx, "example.org", "B"));
  EXPECT_EQ(Policies(), "total 0");
  EXPECT_EQ(UsedGroups(), Texts{});
  EXPECT_EQ(View(*plugin), "");
}

TEST_F(CIDRTest, BadInputFailsClearlyAndChangesNothing) {
  auto office = AddPool("office", {"10.0.0.0/8"});
  auto vpn = AddPool("vpn", {"2001:db8::/32"});
  ASSERT_FALSE(SetPolicy("staff", {office}));
  const auto pools = PoolTexts();
  const auto view = View(*plugin);

  struct PoolCase {
    std::int64_t id;
    std::string name;
    Texts ips;
    std::string want;
  };
  std::vector<PoolCase> poolCases = {
      {0, "new", {"10.0.0.0/8", "10.0.0.300"}, "entry 2 (\"10.0.0.300\") is no address"},
      {0, "office", {"10.0.0.0/33"}, "entry 1 (\"10.0.0.0/33\") is no address"},
      {office, "", {"192.0.2.1", ""}, "entry 2 (\"\") is no address"},
      {vpn, "", {"2001:db8::/32 "}, "entry 1 (\"2001:db8::/32 \") is no address"},
  };
  for (const auto& c : poolCases) {
    types::CIDRAccessPool pl{.ID = c.id, .Name = c.name, .Domain = "", .IPs = c.ips};
    auto err = plugin->AddUpdateCIDRAccessPool(ctx, "example.org", pl);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
  }
  EXPECT_EQ(PoolTexts(), pools);

  struct PolicyCase {
    std::vector<std::int64_t> ids;
    std::string want;
  };
  std::vector<PolicyCase> policyCases = {
      {{}, "has no pool"},
      {{vpn, vpn}, "duplicate key"},
      {{vpn, office + vpn + 100}, "foreign key"},
  };
  for (const auto& c : policyCases) {
    auto err = SetPolicy("staff", c.ids);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
  }
  EXPECT_EQ(Policies(), "staff: office; total 1");
  EXPECT_EQ(View(*plugin), view);

  // An entry stored past the checks fails the view with the pool's name;
  // nothing is cached, so the view is back as soon as the pool is mended.
  Exec("update cidr_access_pools set ips = '[\"10.0.0.0/8\", \"bogus\"]' where name = 'office'");
  ASSERT_FALSE(plugin->DeleteCIDRAccessPolicy(ctx, "example.org", "nobody"));  // drops the view
  EXPECT_EQ(View(*plugin),
            "error: CIDR pool \"office\" of example.org: ParseAddr(\"bogus\"): unable to parse IP");
  Exec("update cidr_access_pools set ips = '[\"10.0.0.0/8\"]' where name = 'office'");
  EXPECT_EQ(View(*plugin), view);
}

TEST_F(CIDRTest, AChangeIsSeenAtOnceHereAndWithinTheLifetimeElsewhere) {
  auto office = AddPool("office", {"10.0.0.0/8"});
  ASSERT_FALSE(SetPolicy("staff", {office}));
  std::atomic<Clock::rep> ticks{Clock::duration(std::chrono::hours(1)).count()};
  auto elsewhere = std::make_shared<Node>(ticks);
  ASSERT_TRUE(elsewhere->Init(root));
  auto advance = [&](auto d) { ticks += Clock::duration(d).count(); };

  EXPECT_EQ(View(*plugin), "staff=10.0.0.0/8");
  EXPECT_EQ(View(*elsewhere), "staff=10.0.0.0/8");
  AddPool("office", {"192.0.2.0/24"});
  EXPECT_EQ(View(*plugin), "staff=192.0.2.0/24");
  // The other node keeps its view for its lifetime and no longer; reading
  // it does not prolong it.
  advance(std::chrono::seconds(29));
  EXPECT_EQ(View(*elsewhere), "staff=10.0.0.0/8");
  advance(std::chrono::seconds(1));
  EXPECT_EQ(View(*elsewhere), "staff=192.0.2.0/24");

  // Every kind of change drops the entry at once on the node that made it.
  auto dev = AddPool("dev", {"198.51.100.0/24"});
  EXPECT_EQ(View(*elsewhere), "staff=192.0.2.0/24");
  types::CIDRAccessPolicy policy{.GroupName = "dev", .Pools = {}};
  policy.Pools.push_back(std::make_shared<types::CIDRAccessPool>());
  policy.Pools[0]->ID = dev;
  ASSERT_FALSE(elsewhere->AddCIDRAccessPolicy(ctx, "example.org", policy));
  EXPECT_EQ(View(*elsewhere), "dev=198.51.100.0/24 staff=192.0.2.0/24");
  ASSERT_FALSE(elsewhere->DeleteCIDRAccessPool(ctx, "example.org", office));
  EXPECT_EQ(View(*elsewhere), "dev=198.51.100.0/24");
  types::CIDRAccessPool update{.ID = dev, .Name = "", .Domain = "", .IPs = {"203.0.113.0/24"}};
  ASSERT_FALSE(elsewhere->AddUpdateCIDRAccessPool(ctx, "example.org", update));
  EXPECT_EQ(View(*elsewhere), "dev=203.0.113.0/24");
  ASSERT_FALSE(elsewhere->DeleteCIDRAccessPolicy(ctx, "example.org", "dev"));
  EXPECT_EQ(View(*elsewhere), "");
  // The other domain's view is its own.
  EXPECT_EQ(View(*elsewhere, "other.org"), "");
}

// Logins read the view while the pools change: once the changes stop, the
// view on the node that made them is the last one, never an older one kept
// by a read that overlapped a change.
TEST_F(CIDRTest, AViewReadDuringAChangeIsNotKept) {
  auto office = AddPool("office", {"10.0.0.0/8"});
  ASSERT_FALSE(SetPolicy("staff", {office}));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done)
        if (!plugin->GetCIDRAccessAllIPs(ctx, "example.org")) ++failures;
    });
  for (int n = 0; n < 60; ++n) {
    AddPool("office", {fmt::format("10.{}.0.0/16", n)});
    EXPECT_EQ(View(*plugin), fmt::format("staff=10.{}.0.0/16", n));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2
