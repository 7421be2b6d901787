/*
 * Checks the address-book statements by writing through the functions under test, then reading
 * back through them or through plain SQL. The fixture's helpers create books, grants and contact
 * cards and hand back ids, on which the later steps of a test build. The first test follows
 * ownership, grants and the merged shared list, the second the storing and changing of one
 * contact, the third the text search. Steps inside a test share one database state, so their order
 * matters: expected counts depend on what earlier lines added or removed.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/book_books.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_test_support.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {
namespace {

using namespace std::chrono_literals;
using testing::GroupwareTest;
using testing::P;

// An orvo::Error tests true when something failed, so ASSERT_FALSE on a call means that it must
// succeed, and EXPECT_TRUE that it must be refused. The helpers report their own failures, so the
// tests need not check them again.
class BooksSql : public GroupwareTest {
 protected:
  // The owner row starts with book id 0 because the add call fills in both ids; the comparison
  // checks that they agree. EXPECT does not stop the test, so after a failure the returned id is
  // whatever the book holds.
  std::int64_t Add(const std::string& owner, const std::string& name) {
    types::Book book;
    book.Name = name;
    types::BookAccess own = Acc(0, owner, "all");
    own.IsOwner = true;
    auto err = BooksAddBook(ctx, *pools, book, own);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(book.Id, own.BookId);
    return book.Id;
  }
  // The permission may be left empty where a row serves just to find a grant, as in a deletion.
  static types::BookAccess Acc(std::int64_t id, std::string to, std::string perm = "",
                               bool group = false) {
    types::BookAccess a;
    a.BookId = id;
    a.Domain = kDomain;
    a.AccessTo = std::move(to);
    a.Permissions = std::move(perm);
    a.IsGroup = group;
    return a;
  }
  // ASSERT needs a void function and leaves just this helper, not the calling test. A grant
  // skipped because one exists already counts as success here, which the test of repeated grants
  // relies on.
  void Grant(std::int64_t id, const std::string& to, const std::string& perm, bool group) {
    auto err = BooksAddBookAccess(ctx, *pools, Acc(id, to, perm, group));
    ASSERT_FALSE(err) << err.Text();
  }
  // The bytes are handed over as they are, so a test can store a card of a shape the search cannot
  // read. The fixed time lets a later check tell whether a refused update touched it.
  std::int64_t Card(std::int64_t book, const std::string& uid, const std::string& json) {
    types::BookObjectWithData o;
    o.BookObject.Uid = uid;
    o.BookObject.BookId = book;
    o.BookObject.UpdatedAt = std::chrono::system_clock::time_point(1700000000s);
    o.Data.assign(json.begin(), json.end());
    auto err = BooksAddBookObjectData(ctx, *pools, "u@example.org", kDomain, o);
    EXPECT_FALSE(err) << err.Text();
    return o.BookObject.Id;
  }
  // Each hit becomes "Name <address>", and the list is sorted so that expectations do not depend
  // on the order in which the database returns rows.
  std::vector<std::string> Found(const std::vector<std::int64_t>& books, const std::string& q,
                                 std::int64_t limit = 50) {
    auto list = BooksSearchBooksObjects(ctx, *pools, kDomain, books, q, limit);
    EXPECT_TRUE(list) << list.error().Text();
    std::vector<std::string> out;
    // EXPECT_TRUE above goes on after a failure, so the result must be tested again before it is
    // dereferenced; a failed search then yields an empty list.
    if (list)
      for (const auto& a : *list) out.push_back(a.Name + " <" + a.Address + ">");
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(BooksSql, OwnedBooksGrantsAndTheSharedList) {
  // The two-digit names decide the search counts below: "BOOK 1" matches 10, 11 and 12 but not 01,
  // and "book _1" matches 01 and 11.
  for (int i = 1; i <= 12; ++i) Add("ann@example.org", fmt::format("book {:02}", i));
  // The total counts matches regardless of the page: with 12 books, page 2 of size 10 holds 2
  // rows, page 3 and a page of size 0 hold none, and the total stays 12.
  struct Case {
    types::Pagination pagi;
    std::size_t rows;
    std::int64_t total;
  } cases[] = {{P(""), 12, 12},      {P("", 2, 10), 2, 12}, {P("", 3, 10), 0, 12},
               {P("", 1, 0), 0, 12}, {P("BOOK 1"), 3, 3},   {P("book _1"), 2, 2},
               {P("%"), 12, 12}};
  for (const auto& c : cases) {
    auto page = BooksGetUserBooks(ctx, *pools, kDomain, "ann@example.org", 0, c.pagi);
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->Items.size(), c.rows) << c.pagi.Search << " " << c.pagi.PageNum;
    EXPECT_EQ(page->Total, c.total) << c.pagi.Search << " " << c.pagi.PageNum;
  }

  // Three owner states are prepared: ann has a mailbox, carl's is archived, and "admin" gets none.
  // The shared list must report them as an empty status, "archived" and "deleted".
  Register("ann@example.org");
  Register("carl@example.org");
  Run("update mailboxes set archived = true where email = 'carl@example.org'");
  const auto shared = Add("ann@example.org", "shared");
  Grant(shared, "bob@example.org", "read", false);
  Grant(shared, "Team", "all", true);
  Grant(shared, "bob@example.org", "all", false);   // kept as first given
  Grant(shared, "ann@example.org", "read", false);  // the owner row stays
  const auto carls = Add("carl@example.org", "carl's");
  Grant(carls, "Team", "read", true);
  Grant(carls, "Board", "read", true);
  const auto admins = Add("admin", "company");
  Grant(admins, "bob@example.org", "read", false);
  const auto bobs = Add("bob@example.org", "bob's");

  // The padded, upper-case address must still find bob. The four books are ann's shared one,
  // carl's, the admin's and his own; ann's twelve numbered books were granted to nobody.
  auto page =
      BooksGetSharedBooks(ctx, *pools, kDomain, " BOB@example.org ", {"Team", "Board"}, 0, P(""));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Total, 4);
  // Looking up by id avoids relying on the list's order. A missing id would give an empty entry
  // here, and the comparisons with non-empty values would then fail.
  std::map<std::int64_t, types::SharedBook> byId;
  for (const auto& s : page->Items) byId[s.Book.Id] = s;
  // Bob holds "read" personally and "all" through Team, and the stronger one wins.
  EXPECT_EQ(byId[shared].Permissions, "all");
  EXPECT_EQ(byId[shared].Owner, "ann@example.org");
  EXPECT_EQ(byId[shared].OwnerStatus, "");
  EXPECT_NE(byId[shared].Book.UpdatedAt, types::Time{});
  // Two groups lead to this book, yet it appears once.
  EXPECT_EQ(byId[carls].Permissions, "read");
  EXPECT_EQ(byId[carls].OwnerStatus, "archived");
  EXPECT_EQ(byId[admins].OwnerStatus, "deleted");
  EXPECT_EQ(byId[bobs].Permissions, "all");
  EXPECT_EQ(byId[bobs].Owner, "bob@example.org");
  // Bob has no personal grant on carl's book, so only a group could lead him there.
  auto team = BooksGetSharedBooks(ctx, *pools, kDomain, "bob@example.org", {"TEAM"}, carls, P(""));
  ASSERT_TRUE(team);
  EXPECT_TRUE(team->Items.empty());  // group names are compared as stored

  // The book has three rows: ann as owner, bob and Team. Asking for personal grants leaves out the
  // group, and the owner row is not listed either.
  auto grants = BooksGetBookAccess(ctx, *pools, kDomain, shared, false, P(""));
  ASSERT_TRUE(grants);
  ASSERT_EQ(grants->Items.size(), 1u);
  EXPECT_EQ(grants->Items[0].AccessTo, "bob@example.org");
  EXPECT_EQ(grants->Items[0].Permissions, "read");
  // No kind is given, so personal and group grants are both searched. The owner's address also
  // contains an "o", so a total of 1 shows again that the owner row is left out.
  auto both = BooksGetBookAccess(ctx, *pools, kDomain, shared, std::nullopt, P("o"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Total, 1);  // bob; "Team" has no "o"
  auto n = BooksUpdateBookAccess(ctx, *pools, Acc(shared, "Team", "read", true));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // The name differs from the stored "Team" in case, so no row matches; that is a count of 0, not
  // an error.
  n = BooksDeleteBookAccess(ctx, *pools, Acc(shared, "team", "", true));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);

  // Ann's shared book goes from three rows to its owner row alone, while carl's book, which has
  // another owner, keeps its owner row and both group grants.
  ASSERT_FALSE(DeleteAllSharedAccessForUserBooks(ctx, *pools, kDomain, "ann@example.org"));
  EXPECT_EQ(
      Count(fmt::format("select count(*) from books_books_access where book_id = {}", shared)), 1);
  EXPECT_EQ(Count(fmt::format("select count(*) from books_books_access where book_id = {}", carls)),
            3);

  // The previous step already took ann's book from bob, so losing carl's leaves him the admin's
  // and his own. The last count checks that no grant outlives its book.
  ASSERT_FALSE(BooksDeleteBook(ctx, *pools, kDomain, carls));
  page = BooksGetSharedBooks(ctx, *pools, kDomain, "bob@example.org", {"Team", "Board"}, 0, P(""));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 2);
  EXPECT_EQ(Count("select count(*) from books_books_access where book_id not in (select id from "
                  "books_books)"),
            0);
}

TEST_F(BooksSql, ContactsAreStoredChangedAndRemovedWhole) {
  // A name outside ASCII must be stored and found again unchanged.
  const auto book = Add("ann@example.org", "Персональная");
  auto exists = BooksUserBookExist(ctx, *pools, kDomain, "ann@example.org", "Персональная");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  const auto id = Card(book, "c1", R"({"FN":[{"Value":"Ann","Params":null,"Group":""}]})");
  ASSERT_NE(id, 0);

  // A second contact of the same uid fails at the first insert; data the
  // database cannot read fails at the second: neither leaves a row.
  types::BookObjectWithData dup;
  dup.BookObject.Uid = "c1";
  dup.BookObject.BookId = book;
  dup.Data = {'{', '}'};
  EXPECT_TRUE(BooksAddBookObjectData(ctx, *pools, "", kDomain, dup));
  dup.BookObject.Uid = "c2";
  dup.Data = {'{'};
  EXPECT_TRUE(BooksAddBookObjectData(ctx, *pools, "", kDomain, dup));
  // The id of the rolled-back contact must not reach the caller, who could otherwise take it for a
  // stored one.
  EXPECT_EQ(dup.BookObject.Id, 0);
  EXPECT_EQ(Count("select count(*) from books_objects"), 1);
  EXPECT_EQ(Count("select count(*) from books_objects_data"), 1);

  // An update whose data is refused keeps the old time and data.
  types::BookObjectWithData upd;
  // The object is found by its id; book and uid stay unset.
  upd.BookObject.Id = id;
  upd.BookObject.UpdatedAt = std::chrono::system_clock::time_point(1800000000s);
  upd.Data = {'['};
  EXPECT_TRUE(BooksUpdateBookObjectData(ctx, *pools, "", kDomain, upd));
  auto got = BooksGetBookObjectData(ctx, *pools, kDomain, book, "c1");
  // The outer test is for a failed call, the inner one for an absent contact. A uid that does not
  // exist is therefore a success holding nothing, as checked further down.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->BookObject.UpdatedAt, std::chrono::system_clock::time_point(1700000000s));
  EXPECT_EQ(Busy(), 0);

  upd.Data = {'{', '}'};
  ASSERT_FALSE(BooksUpdateBookObjectData(ctx, *pools, "", kDomain, upd));
  got = BooksGetBookObjectData(ctx, *pools, kDomain, book, "c1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->BookObject.UpdatedAt, upd.BookObject.UpdatedAt);
  EXPECT_EQ(std::string((*got)->Data.begin(), (*got)->Data.end()), "{}");

  types::Book b;
  b.Id = book;
  // An empty uid selects the whole book, any other value narrows the list to that contact.
  auto list = BooksGetBookObjects(ctx, *pools, kDomain, b, "");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
  list = BooksGetBookObjects(ctx, *pools, kDomain, b, "other");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto none = BooksGetBookObjectData(ctx, *pools, kDomain, book, "other");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  b.Name = "renamed";
  ASSERT_FALSE(BooksUpdateBook(ctx, *pools, kDomain, b));
  // This time lies before the one of the contact, which shows that the tag is stored as given and
  // not raised to the newest object.
  b.UpdatedAt = std::chrono::system_clock::time_point(1600000000s);
  ASSERT_FALSE(BooksUpdateBookUpdatedAt(ctx, *pools, kDomain, b));
  EXPECT_EQ(Text(fmt::format("select name || ' ' || extract(epoch from updated_at)::bigint from "
                             "books_books where id = {}",
                             book)),
            "renamed 1600000000");

  // Deleting the object must take its data row along.
  ASSERT_FALSE(BooksDeleteBookObject(ctx, *pools, kDomain, id));
  EXPECT_EQ(Count("select count(*) from books_objects_data"), 0);
}

TEST_F(BooksSql, ContactSearchMatchesTheTextLiterally) {
  const auto b1 = Add("ann@example.org", "one");
  const auto b2 = Add("ann@example.org", "two");
  const auto other = Add("bob@example.org", "other");
  // Of the two addresses, the first is the one expected in the result.
  Card(b1, "1",
       R"({"FN":[{"Value":"Anna Smith","Params":null,"Group":""}],)"
       R"("EMAIL":[{"Value":"anna@example.org","Params":{"TYPE":["work"]},"Group":""},)"
       R"({"Value":"second@example.org","Params":null,"Group":""}]})");
  // Without an FN the name is built from N, "Doe;John;;;" giving "Doe John". "Smith" occurs just
  // in the address.
  Card(b2, "2",
       R"({"N":[{"Value":"Doe;John;;;","Params":null,"Group":""}],)"
       R"("EMAIL":[{"Value":"jd.smith@example.org","Params":null,"Group":""}]})");
  // The name matches "smith", but a contact without an address must not appear in the results.
  Card(b1, "3", R"({"FN":[{"Value":"No Address Smith","Params":null,"Group":""}]})");
  Card(b2, "4",
       R"({"NICKNAME":[{"Value":"100%_o'k","Params":null,"Group":""}],)"
       R"("EMAIL":[{"Value":"nick@example.org","Params":null,"Group":""}]})");
  // A decoy for wildcards: if "_" stood for any character, "1_0" would find "100" here and in the
  // card above.
  Card(b2, "5",
       R"({"FN":[{"Value":"100 percent","Params":null,"Group":""}],)"
       R"("EMAIL":[{"Value":"p@example.org","Params":null,"Group":""}]})");
  // Matches "smith" too, but its book is not among those searched.
  Card(other, "6",
       R"({"FN":[{"Value":"Smith elsewhere","Params":null,"Group":""}],)"
       R"("EMAIL":[{"Value":"e@example.org","Params":null,"Group":""}]})");

  using V = std::vector<std::string>;
  // In the name of one and the address of another, each once, any case.
  EXPECT_EQ(Found({b1, b2}, "SMITH"),
            (V{"Anna Smith <anna@example.org>", "Doe John <jd.smith@example.org>"}));
  // "%", "_" and quotes stand for themselves.
  EXPECT_EQ(Found({b1, b2}, "0%_o'"), (V{"100%_o'k <nick@example.org>"}));
  EXPECT_EQ(Found({b1, b2}, "%"), (V{"100%_o'k <nick@example.org>"}));
  EXPECT_EQ(Found({b1, b2}, "_"), (V{"100%_o'k <nick@example.org>"}));
  EXPECT_EQ(Found({b1, b2}, "1_0"), V{});
  EXPECT_EQ(Found({b1, b2}, "'"), (V{"100%_o'k <nick@example.org>"}));
  // No books means no results, not a search through every book.
  EXPECT_EQ(Found({}, "smith"), V{});
  // Four cards with an address match in these two books, so the limit is what cuts the result to
  // 2.
  EXPECT_EQ(Found({b1, b2}, "example", 2).size(), 2u);

  // A stored card that is not in the stored form fails the search.
  Card(b1, "7", R"({"FN":"not a list","EMAIL":[{"Value":"x@example.org"}]})");
  // The address matches "x@", so the card is picked, and its FN, text instead of a list, makes the
  // whole call fail rather than being skipped.
  auto bad = BooksSearchBooksObjects(ctx, *pools, kDomain, {b1}, "x@", 50);
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace orvo::plugins::mailstorage::pgsql2::sql
