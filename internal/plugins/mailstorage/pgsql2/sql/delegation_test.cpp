/*
 * Takes two mailboxes in turn through one scenario and checks what is stored by listing it again.
 * The order of the steps matters: delegates are added, given known ages, listed and searched, then
 * deleted in stages, so later expectations rest on the rows the earlier steps left.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/delegation.h"

#include <gtest/gtest.h>

#include "internal/plugins/mailstorage/pgsql2/sql/test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {
namespace {

using Names = std::vector<std::string>;

class Delegation : public testing::StoreTest {
 protected:
  // The defaults ask for the unpaged list; total is written only when the caller passes a place
  // for it.
  Names List(const std::string& p, const std::string& type, const std::string& search,
             std::int64_t page = 0, std::int64_t size = 0, std::int64_t* total = nullptr) {
    auto l = MailboxSharedAccessList(ctx, *pools, kDomain, p, type, search, page, size);
    EXPECT_TRUE(l) << l.error().Text();
    if (total) *total = l->Total;
    return l->Items;
  }
};

TEST_F(Delegation, AddListSearchAndDelete) {
  for (const char* owner : {"main1@example.org", "other1@example.org"}) {
    const std::string p = Mailbox(owner);
    // Made at different moments, newest first in the order of the names.
    const Names emails = {"a@example.org", "b_c@example.org", "bxc@example.org", "d%e@example.org",
                          "dxe@example.org"};
    for (const auto& e : emails)
      ASSERT_FALSE(AddMailboxSharedAccess(ctx, *pools, kDomain, p, e, "email"));
    const std::string t = T(p, "mailbox_shared_access");
    // Row n becomes n days old, from "a" at one day to "dxe" at five, so newest first equals the
    // order of the names. The "C" collation compares bytes, which puts "_" and "%" before "x"
    // whatever the database's locale.
    Exec(p, "update " + t +
                " d set created_at = now() - (s.rn || ' days')::interval from (select "
                "access_to, row_number() over (order by access_to collate \"C\") rn from " +
                t + ") s where s.access_to = d.access_to");
    ASSERT_FALSE(AddMailboxSharedAccess(ctx, *pools, kDomain, p, "Sales", "group"));
    ASSERT_FALSE(AddMailboxSharedAccess(ctx, *pools, kDomain, p, "Dev", "group"));
    // Once only, also under another type.
    ASSERT_FALSE(AddMailboxSharedAccess(ctx, *pools, kDomain, p, "Sales", "email"));

    std::int64_t total = 0;
    EXPECT_EQ(List(p, "email", "", 0, 0, &total),
              (Names{"a@example.org", "b_c@example.org", "bxc@example.org", "d%e@example.org",
                     "dxe@example.org"}));
    // Would be 6 had "Sales" been stored as an email too.
    EXPECT_EQ(total, 5);
    // Offset 2 skips "a" and "b_c".
    EXPECT_EQ(List(p, "email", "", 2, 2, &total), (Names{"bxc@example.org", "d%e@example.org"}));
    EXPECT_EQ(total, 5);
    EXPECT_EQ(List(p, "email", "", 4, 2, &total), Names{});
    EXPECT_EQ(total, 5);  // past the end, every entry still counted
    // As a wildcard, "_" would match any character and list all five; so would "%" below.
    EXPECT_EQ(List(p, "email", "_", 0, 0, &total), Names{"b_c@example.org"});
    EXPECT_EQ(List(p, "email", "%", 0, 0, &total), Names{"d%e@example.org"});
    // Case is ignored while "_" stays literal, so "bxc" is not found.
    EXPECT_EQ(List(p, "email", "B_C", 0, 0, &total), Names{"b_c@example.org"});
    EXPECT_EQ(List(p, "email", "zzz", 0, 0, &total), Names{});
    EXPECT_EQ(total, 0);

    // One match among the candidates is enough, and no type is asked for.
    EXPECT_TRUE(*CheckMailboxSharedAccess(ctx, *pools, kDomain, p, {"x", "Dev"}));
    EXPECT_TRUE(*CheckMailboxSharedAccess(ctx, *pools, kDomain, p, {"a@example.org"}));
    // Unlike the search, the check respects case.
    EXPECT_FALSE(*CheckMailboxSharedAccess(ctx, *pools, kDomain, p, {"dev", "z@example.org"}));
    EXPECT_FALSE(*CheckMailboxSharedAccess(ctx, *pools, kDomain, p, {}));

    // "%" and "_" in a search delete only what contains them.
    ASSERT_FALSE(DeleteMailboxSharedAccess(ctx, *pools, kDomain, p, "", "email", "%"));
    ASSERT_FALSE(DeleteMailboxSharedAccess(ctx, *pools, kDomain, p, "", "email", "_"));
    EXPECT_EQ(List(p, "email", ""), (Names{"a@example.org", "bxc@example.org", "dxe@example.org"}));
    // All three remaining entries contain "x" (it is in "example"), so a delete by search would
    // empty the list; the name takes precedence and only "a" goes.
    ASSERT_FALSE(DeleteMailboxSharedAccess(ctx, *pools, kDomain, p, "a@example.org", "email", "x"));
    EXPECT_EQ(List(p, "email", ""), (Names{"bxc@example.org", "dxe@example.org"}));
    // A group delete without delegate or search takes every group and no
    // address.
    ASSERT_FALSE(DeleteMailboxSharedAccess(ctx, *pools, kDomain, p, "", "group", ""));
    EXPECT_EQ(List(p, "group", ""), Names{});
    EXPECT_EQ(List(p, "email", "").size(), 2u);
    // Deleting a delegate that is not there is no error.
    ASSERT_FALSE(DeleteMailboxSharedAccess(ctx, *pools, kDomain, p, "nobody", "email", ""));
  }
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::sql
