// The address-book store on the PostgreSQL storage: paths, the users' books
// and permissions, contacts stored and read back, conditional and
// concurrent writes, and the global book made from directory entries.
#include "internal/engines/web/dav/carddav/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/util/base64.h"
#include "internal/engines/web/dav/caldav/store_fixture.h"

namespace orvo::engines::web::dav::carddav {
namespace {

namespace vcard = common::vcard;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
using caldav::storetest::As;
using caldav::storetest::kDomain;
using caldav::storetest::Status;

const std::string alice = "alice@example.org";
const std::string bob = "bob@example.org";

// Maps success to 0, so a test can hold outcome and HTTP status in one int. An Error does not
// match this template, so the inner call goes to the fixture's overload.
template <class T>
int Status(const orvo::Result<T>& r) {
  return r ? 0 : Status(r.error());
}

// Lines passed in extra land before END:VCARD and must bring their own CRLF. The name fills the
// first of the five N components.
std::string Card(const std::string& fn, const std::string& extra = "") {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + fn + "\r\nN:" + fn + ";;;;\r\n" + extra +
         "END:VCARD\r\n";
}

// Spelled out by hand rather than taken from the backend, so a change of the URL layout makes the
// tests fail. Within this namespace the name hides the struct BookPath of backend.h.
std::string BookPath(const std::string& user, std::int64_t id) {
  return "/carddav/" + user + "/contacts/" + std::to_string(id) + "/";
}

// Books and grants are set up directly in storage, while Put and Tag go through the backend under
// test as the user given by As.
class BookStore : public caldav::storetest::DomainFixture {
 protected:
  // AddUserBook hands back no number, so the book is found again by name. Names must therefore
  // differ among one owner's books within a test.
  std::int64_t NewBook(const std::string& owner, const std::string& name) {
    auto err = storage->AddUserBook(ctx, kDomain, owner, name);
    EXPECT_FALSE(err) << err.Text();
    auto page = storage->GetUserBooks(ctx, kDomain, owner, {});
    EXPECT_TRUE(page) << page.error().Text();
    if (page)
      for (const auto& b : page->Items)
        if (b.Name == name) return b.Id;
    ADD_FAILURE() << "no book " << name;
    return 0;
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void Share(std::int64_t id, const std::string& to, const std::string& perm, bool group = false) {
    auto err = storage->AddBookAccess(ctx, kDomain, id, to, perm, group);
    ASSERT_FALSE(err) << err.Text();
  }
  // Gives 0 and the stored path on success, else the HTTP status and the error text. An empty
  // ifMatch or ifNoneMatch stands for a condition that was not sent.
  std::pair<int, std::string> Put(const std::string& user, const std::string& path,
                                  const std::string& text, const std::string& ifMatch = "",
                                  const std::string& ifNoneMatch = "") {
    auto card = vcard::Read(text);
    EXPECT_TRUE(card) << card.error().Text();
    proto::PutAddressObjectOptions opts;
    opts.IfMatch.Value = ifMatch;
    opts.IfNoneMatch.Value = ifNoneMatch;
    auto r = backend.PutAddressObject(As(user), path, *card, opts);
    return r ? std::pair{0, *r} : std::pair{Status(r.error()), r.error().Text()};
  }
  std::string Tag(const std::string& user, const std::string& path) {
    auto o = backend.GetAddressObject(As(user), path, {});
    EXPECT_TRUE(o) << o.error().Text();
    // The backend's ETag is bare, while condition headers carry it in quotes; adding them here
    // lets the result go straight into Put.
    return o ? "\"" + o->ETag + "\"" : "";
  }
  // Every row of the contact tables and the books' change tags.
  std::string Dump() {
    auto db = storage->Pools()->Get(ctx, kDomain, "");
    EXPECT_TRUE(db);
    std::string out;
    // Each part is sorted, so equal contents give equal text and two dumps can be compared as
    // strings. Without coalesce an empty table would yield null, and in SQL joining a null makes
    // the whole text null.
    auto err = pgpool::Query(**db).QueryRow(
        ctx,
        gq::Raw("select coalesce((select string_agg(concat_ws('|', id, uid, updated_at, book_id), "
                "';' order by id) from books_objects), '') || '#' || coalesce((select "
                "string_agg(data::text, ';' order by object_id) from books_objects_data), '') || "
                "'#' || coalesce((select string_agg(concat_ws('|', id, updated_at), ';' order by "
                "id) from books_books), '')"),
        out);
    EXPECT_FALSE(err) << err.Text();
    return out;
  }

  // One object serves different users and, in the race test, two threads at once, which works
  // because Backend keeps no state.
  Backend backend;
};

TEST(BookPaths, TakenApart) {
  struct Case {
    const char* path;
    std::int64_t id;
    bool global;
    const char* uid;
    const char* error;
  };
  // "/carddav/U/contacts/7" has exactly five pieces, the fewest accepted, and names a book without
  // a contact.
  const Case cases[] = {
      {"/carddav/U/contacts/5/ab.vcf", 5, false, "ab", ""},
      {"/carddav/U/contacts/5/ab", 5, false, "ab", ""},
      {"/carddav/U/contacts/5/a/b.vcf", 5, false, "a/b", ""},
      {"/carddav/U/contacts/5/AB.VCF", 5, false, "AB.VCF", ""},
      {"/carddav/U/contacts/7", 7, false, "", ""},
      {"/carddav/U/contacts/global/ab.vcf", 0, true, "ab", ""},
      {"/carddav/U/contacts", 0, false, "", "bad path format: /carddav/U/contacts"},
      {"/carddav/U/contacts/x/ab.vcf", 0, false, "",
       "strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = GetBookIdObjectUid(c.path);
    // An empty error marks a path that must parse. Otherwise the expected text is searched for,
    // not compared whole, so anything added around it does not matter.
    if (*c.error) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
    EXPECT_EQ(r->BookId, c.id) << c.path;
    EXPECT_EQ(r->Global, c.global) << c.path;
    EXPECT_EQ(r->ObjectUid, c.uid) << c.path;
  }
}

TEST_F(BookStore, BooksAreGlobalFirstThenOwnThenSharedEachByNumberDescending) {
  // The owners alternate on purpose: with numbers rising as a3, b5, a9, b12, a sort by number
  // alone would give b12, a9, b5, a3 and fail the expected order of own books before shared ones.
  const auto a3 = NewBook(alice, "three");
  const auto b5 = NewBook(bob, "five");
  const auto a9 = NewBook(alice, "nine");
  const auto b12 = NewBook(bob, "twelve");
  // Shared with nobody, so it must be missing from alice's list.
  NewBook(bob, "private");
  Share(b5, alice, "read");
  // The grant names the group, not alice; she is expected to see the book because the fixture's
  // directory has her in "team".
  Share(b12, "team", "all", true);
  auto books = backend.AddressBooks(As(alice));
  ASSERT_TRUE(books) << books.error().Text();
  std::vector<std::string> paths;
  for (const auto& b : *books) paths.push_back(b.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/carddav/" + alice + "/contacts/global/",
                                             BookPath(alice, a9), BookPath(alice, a3),
                                             BookPath(alice, b12), BookPath(alice, b5)}));
  EXPECT_EQ((*books)[0].Name, "Глобальная адресная книга");
  EXPECT_EQ((*books)[0].Internal->Permissions, "read");
  // Index 4 is b5, shared for reading in person; index 3 is b12, reached with full rights through
  // the group.
  EXPECT_EQ((*books)[4].Internal->Permissions, "read");
  EXPECT_EQ((*books)[3].Internal->Permissions, "all");
  // The limit announced is the one the listeners enforce.
  EXPECT_EQ((*books)[1].MaxResourceSize, int64_t(webdav::MaxRequestBodyBytes));
}

TEST_F(BookStore, ContactIsStoredInTheJSONFormAndReadBack) {
  const auto id = NewBook(alice, "book");
  const std::string path = BookPath(alice, id) + "c1.vcf";
  // Covers what a careless round trip would lose: a property group, a parameter with two values,
  // and an escaped line break inside a value.
  const std::string text = Card("Ann", "item1.TEL;TYPE=work,voice:+1\r\nNOTE:a\\nb\r\n");
  ASSERT_EQ(Put(alice, path, text).first, 0);
  auto db = storage->Pools()->Get(ctx, kDomain, "");
  ASSERT_TRUE(db);
  std::string tel;
  ASSERT_FALSE(pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw("select d.data->'TEL'->0 from books_objects o join books_objects_data d on "
              "d.object_id = o.id where o.uid = 'c1'"),
      tel));
  // The JSON text is compared whole, so the order of keys and the spacing count as well.
  EXPECT_EQ(tel, R"({"Group": "item1", "Value": "+1", "Params": {"TYPE": ["work", "voice"]}})");
  // Stored as "c1.vcf" and read as "c1": both name the same contact, and the returned path is the
  // one that was asked for.
  auto got = backend.GetAddressObject(As(alice), BookPath(alice, id) + "c1", {});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Card, *vcard::Read(text));
  EXPECT_EQ(got->Path, BookPath(alice, id) + "c1");
  // The tag is a time written with 'T' and no blanks; ConditionalWrites checks that the form with
  // blanks is still understood.
  EXPECT_NE(got->ETag.find('T'), std::string::npos);
  EXPECT_EQ(got->ETag.find(' '), std::string::npos);

  proto::AddressBook book;
  book.Path = BookPath(alice, id);
  book.Internal = std::make_shared<types::SharedBook>();
  // The listing takes the book from Internal, so the number has to be set here as well as in Path.
  book.Internal->Book.Id = id;
  auto list = backend.ListAddressObjects(As(alice), {}, book);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Path, "c1");
  // Listing and single read must agree on the tag, or a client comparing them would take the
  // contact for changed.
  EXPECT_EQ((*list)[0].ETag, got->ETag);
  EXPECT_EQ(Status(backend.GetAddressObject(As(alice), BookPath(alice, id) + "none", {})), 404);
  // Deleting a contact that is not there succeeds and moves the change tag.
  const auto before = Dump();
  EXPECT_FALSE(backend.DeleteAddressObject(As(alice), BookPath(alice, id) + "none.vcf"));
  EXPECT_NE(Dump(), before);
}

TEST_F(BookStore, PermissionsOverReadWriteDeleteAndQuery) {
  const auto own = NewBook(bob, "own");
  const auto read = NewBook(bob, "read");
  // This book gets two grants for alice, a personal "read" and a group "all"; the stronger one has
  // to win.
  const auto groupAll = NewBook(bob, "group all over personal read");
  const auto none = NewBook(bob, "none");
  Share(read, alice, "read");
  Share(groupAll, alice, "read");
  Share(groupAll, "team", "all", true);
  for (auto id : {own, read, groupAll, none})
    ASSERT_EQ(Put(bob, BookPath(bob, id) + "x.vcf", Card("X")).first, 0);
  struct Case {
    const char* name;
    std::string user;
    std::int64_t book;
    int get, put, del, query;
  };
  // The four numbers are the statuses expected from get, put, delete and query, with 0 for
  // success. Each case has its own book, so none disturbs another.
  const Case cases[] = {
      {"own", bob, own, 0, 0, 0, 0},
      {"read grant", alice, read, 0, 403, 403, 0},
      {"group all over personal read", alice, groupAll, 0, 0, 0, 0},
      {"none", alice, none, 403, 403, 403, 403},
  };
  for (const auto& c : cases) {
    const std::string book = BookPath(c.user, c.book);
    const auto before = Dump();
    EXPECT_EQ(Status(backend.GetAddressObject(As(c.user), book + "x.vcf", {})), c.get) << c.name;
    EXPECT_EQ(Status(backend.QueryAddressObjects(As(c.user), book, {})), c.query) << c.name;
    EXPECT_EQ(Put(c.user, book + "x.vcf", Card("Y")).first, c.put) << c.name;
    if (c.put != 0) {
      // A refused write must leave no trace, neither in the contacts nor in the book's change tag,
      // which the dump includes.
      EXPECT_EQ(Dump(), before) << c.name;
    }
    // Deletion comes last because the steps before it need the contact in place.
    EXPECT_EQ(Status(backend.DeleteAddressObject(As(c.user), book + "x.vcf")), c.del) << c.name;
  }
}

TEST_F(BookStore, ConditionalWrites) {
  const auto id = NewBook(alice, "book");
  const std::string path = BookPath(alice, id) + "c.vcf";
  ASSERT_EQ(Put(alice, path, Card("One")).first, 0);
  const std::string first = Tag(alice, path);
  ASSERT_EQ(Put(alice, path, Card("Two"), first).first, 0);
  const std::string current = Tag(alice, path);
  // The cases below need one outdated and one current tag, so the test stops if the second write
  // did not move the time.
  ASSERT_NE(first, current);
  struct Case {
    const char* name;
    std::string ifMatch, ifNoneMatch;
    int status;
  };
  // The case that succeeds has to stay last: its write moves the tag, after which the value in
  // current would be outdated for any case following it.
  const Case cases[] = {
      {"an older tag", first, "", 412},
      {"If-None-Match the current tag", "", current, 412},
      {"If-None-Match * on an existing contact", "", "*", 412},
      {"If-None-Match an older tag", "", first, 0},
  };
  for (const auto& c : cases) {
    const auto before = Dump();
    auto [status, text] = Put(alice, path, Card("Three"), c.ifMatch, c.ifNoneMatch);
    EXPECT_EQ(status, c.status) << c.name << ": " << text;
    if (c.status != 0) {
      EXPECT_EQ(Dump(), before) << c.name;
    }
  }
  // Read anew because the last case stored a contact.
  const std::string now = Tag(alice, path);
  EXPECT_EQ(Put(alice, path, Card("Four"), now).first, 0);
  // Uses the same tag a second time: the write of "Four" has moved it on, so this one is refused.
  EXPECT_EQ(Put(alice, path, Card("Five"), now).first, 412);
  // The older tag form with blanks names the same instant.
  std::string older = Tag(alice, path);
  // In the quoted tag "YYYY-MM-DDThh:mm:ssZ" the opening quote is index 0 and the date fills 1 to
  // 10, so index 11 is the 'T'. The character at size minus 2 is the 'Z' before the closing quote,
  // and it is replaced by the spelled-out zone.
  older[11] = ' ';
  older.replace(older.size() - 2, 1, " +0000 UTC");
  EXPECT_EQ(Put(alice, path, Card("Six"), older).first, 0) << older;
  // A condition on a contact that does not exist is not looked at.
  EXPECT_EQ(Put(alice, BookPath(alice, id) + "n1.vcf", Card("N"), now).first, 0);
  // With "*" the write goes through because the name is still free.
  EXPECT_EQ(Put(alice, BookPath(alice, id) + "n2.vcf", Card("N"), "", "*").first, 0);
}

TEST_F(BookStore, TwoWritersHoldingOneTagOneWinsTheOtherGets412) {
  const auto id = NewBook(alice, "book");
  const std::string path = BookPath(alice, id) + "race.vcf";
  ASSERT_EQ(Put(alice, path, Card("Start")).first, 0);
  for (int round = 0; round < 20; ++round) {
    // The tag is read again in each round, since the winner of the round before has changed it.
    const std::string tag = Tag(alice, path);
    // A starting gate: each thread counts itself in and waits until both are there, so the two
    // writes overlap as closely as possible.
    std::atomic<int> go{0};
    // The -1 shows a slot that was not written. Each thread writes only its own slot, and both are
    // read after the joins, so no lock is needed.
    int statuses[2] = {-1, -1};
    auto writer = [&](int i) {
      go.fetch_add(1);
      while (go.load() < 2) std::this_thread::yield();
      statuses[i] = Put(alice, path, Card("Writer " + std::to_string(i)), tag).first;
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    // One success and one refusal add up to 0 + 412, in either order. The test stops otherwise,
    // because the winner is worked out from these values.
    ASSERT_EQ(statuses[0] + statuses[1], 412)
        << "round " << round << ": " << statuses[0] << " " << statuses[1];
    const int winner = statuses[0] == 0 ? 0 : 1;
    auto got = backend.GetAddressObject(As(alice), path, {});
    ASSERT_TRUE(got);
    // The stored name must be the winner's, which shows that the refused writer changed nothing.
    EXPECT_EQ(got->Card.at("FN").at(0).Value, "Writer " + std::to_string(winner));
  }
  // Two first stores of one name: one stores, the other is refused cleanly.
  for (int round = 0; round < 10; ++round) {
    // A new name in each round, because a first store can happen only once per name.
    const std::string p = BookPath(alice, id) + "new" + std::to_string(round) + ".vcf";
    std::atomic<int> go{0};
    int statuses[2] = {-1, -1};
    auto writer = [&](int i) {
      go.fetch_add(1);
      while (go.load() < 2) std::this_thread::yield();
      // With "*" the loser gets 412 whether it finds the contact at the lookup or only when adding
      // it; without it, losing at the add would give 409.
      statuses[i] = Put(alice, p, Card("W" + std::to_string(i)), "", "*").first;
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    EXPECT_TRUE((statuses[0] == 0 && statuses[1] == 412) ||
                (statuses[1] == 0 && statuses[0] == 412))
        << statuses[0] << " " << statuses[1];
  }
}

TEST_F(BookStore, GlobalBookIsReadOnlyAndMadeFromTheDirectory) {
  // The length is given because the data holds zero bytes, at which a plain literal would be cut
  // off: 8 signature bytes, 2 zeros and 4 letters make 14.
  const std::string png("\x89PNG\r\n\x1a\n\x00\x00rest", 14);
  const std::string jpeg("\xFF\xD8\xFF\xE0jfif", 8);
  auto entry = [](std::string email) {
    auto e = std::make_shared<types::GALObjectInfo>();
    e->Email = std::move(email);
    // Built from e->Email, since the parameter has already been moved away.
    e->DisplayName = "Name of " + e->Email;
    return e;
  };
  auto a = entry("a@example.org");
  a->AltEmails = {"a2@example.org", "a3@example.org"};
  a->Photo = png;
  a->Address = "Moscow, Red Square 1";
  a->Role = "Engineer";
  a->Phone = "+7 900";
  a->Organization = "Org";
  a->Birthday = "1990-01-01";
  auto b = entry("b@example.org");
  b->Photo = jpeg;
  b->Address = ";;Street;Town;;;";
  auto c = entry("c@example.org");
  c->Photo = "https://example.org/p.png";
  c->Address = "Line one\r\nLine two";
  auto d = entry("d@example.org");
  d->Photo = "not a picture";
  // These four entries are the whole directory list the listing further down is checked against.
  directory->gal = {a, b, c, d};

  auto card = [&](const std::string& name) {
    auto o =
        backend.GetAddressObject(As(alice), "/carddav/" + alice + "/contacts/global/" + name, {});
    EXPECT_TRUE(o) << o.error().Text();
    return o ? o->Card : vcard::Card{};
  };
  // Asked for with ".vcf" here and without it for the other entries; both forms must find the
  // entry.
  auto ca = card("a@example.org.vcf");
  EXPECT_EQ(ca.at("VERSION").at(0).Value, "3.0");
  EXPECT_EQ(ca.at("UID").at(0).Value, "a@example.org");
  EXPECT_EQ(ca.at("FN").at(0).Value, "Name of a@example.org");
  ASSERT_EQ(ca.at("EMAIL").size(), 3u);
  EXPECT_EQ(ca.at("EMAIL")[2].Value, "a3@example.org");
  EXPECT_EQ(ca.at("PHOTO").at(0).Value, common::util::Base64Encode(png));
  // The parameters are compared as a whole, so an extra one would fail the test too.
  EXPECT_EQ(ca.at("PHOTO").at(0).Params, (vcard::Params{{"ENCODING", {"b"}}, {"TYPE", {"PNG"}}}));
  EXPECT_EQ(ca.at("ADR").at(0).Value, "Moscow, Red Square 1;;;;;;");
  EXPECT_EQ(ca.at("TITLE").at(0).Value, "Engineer");
  EXPECT_EQ(ca.at("ROLE").at(0).Value, "Engineer");
  EXPECT_EQ(ca.at("TEL").at(0).Value, "+7 900");
  EXPECT_EQ(ca.at("ORG").at(0).Value, "Org");
  EXPECT_EQ(ca.at("BDAY").at(0).Value, "1990-01-01");
  auto cb = card("b@example.org");
  EXPECT_EQ(cb.at("PHOTO").at(0).Params, (vcard::Params{{"ENCODING", {"b"}}, {"TYPE", {"JPEG"}}}));
  EXPECT_EQ(cb.at("ADR").at(0).Value, ";;Street;Town;;;");
  // Entry b has no role or phone, and the properties must be absent, not present with an empty
  // value.
  EXPECT_FALSE(cb.contains("TITLE"));
  EXPECT_FALSE(cb.contains("TEL"));
  auto cc = card("c@example.org");
  EXPECT_EQ(cc.at("PHOTO").at(0),
            (vcard::Field{"https://example.org/p.png", {{"VALUE", {"uri"}}}, ""}));
  auto cd = card("d@example.org");
  // Text that is neither a known image nor begins with "http" passes through without parameters.
  EXPECT_EQ(cd.at("PHOTO").at(0), (vcard::Field{"not a picture", {}, ""}));
  EXPECT_EQ(
      Status(backend.GetAddressObject(As(alice), "/carddav/" + alice + "/contacts/global/zz", {})),
      404);

  // Internal stays unset: the global listing comes from the directory and does not use it.
  proto::AddressBook global;
  global.Path = "/carddav/" + alice + "/contacts/global/";
  auto l1 = backend.ListAddressObjects(As(alice), {}, global);
  ASSERT_TRUE(l1) << l1.error().Text();
  ASSERT_EQ(l1->size(), 4u);
  EXPECT_EQ((*l1)[0].Path, "a@example.org");
  std::string before = Dump();
  // Put, delete and query are all refused on the global book, even for an entry that exists, and
  // the equal dumps show that storage was not touched.
  EXPECT_EQ(Put(alice, global.Path + "x.vcf", Card("X")).first, 403);
  EXPECT_EQ(Status(backend.DeleteAddressObject(As(alice), global.Path + "a@example.org.vcf")), 403);
  EXPECT_EQ(Status(backend.QueryAddressObjects(As(alice), global.Path, {})), 403);
  EXPECT_EQ(Dump(), before);
}

}  // namespace
}  // namespace orvo::engines::web::dav::carddav
