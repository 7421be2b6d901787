/*
 * Reads and writes address books, the grants on them and their contacts in the database the pool
 * gives for a domain. Books and grants mostly go through the gw:: templates, which take table
 * names, column lists and row readers from the Books struct. Contacts keep their JSON in a table
 * of its own and are handled by SQL written out here, with both rows stored or changed in one
 * transaction. The contact search matches inside the stored JSON first and then decodes the hits
 * into names and addresses.
 */
#include "internal/plugins/mailstorage/pgsql2/sql/book_books.h"

#include <fmt/format.h>

#include <map>

#include "internal/common/dbi/gq/gq.h"
#include "internal/common/dbi/pgpool/pgpool.h"
#include "internal/common/jsoncodec/jsoncodec.h"
#include "internal/common/trace/trace.h"
#include "internal/plugins/mailstorage/pgsql2/sql/groupware_grants.h"
#include "internal/plugins/mailstorage/pgsql2/sql/sql.h"
#include "internal/types/errors.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// One occurrence of a card property in the stored contact form.
struct BookCardProp {
  // The member name is also the JSON key: the search reads the path "$.EMAIL[*].Value" in SQL, so
  // a rename here has to go with the stored data and that query.
  std::string Value;
  std::map<std::string, std::vector<std::string>> Params;
  std::string Group;
};
BOOST_DESCRIBE_STRUCT(BookCardProp, (), (Value, Params, Group))

namespace trace = common::trace;
namespace pgpool = common::dbi::pgpool;
namespace gq = common::dbi::gq;
namespace jsoncodec = common::jsoncodec;
using common::Context;

namespace {

using Card = std::map<std::string, std::vector<BookCardProp>>;

// The first value of the property, empty when the card has none.
const std::string* First(const Card& card, const char* name) {
  // The pointer leads into card and holds only while the card lives unchanged. A property that is
  // absent and one with an empty list both give null, whereas a present but empty value gives a
  // pointer to an empty string.
  auto it = card.find(name);
  if (it == card.end() || it->second.empty()) return nullptr;
  return &it->second.front().Value;
}

// The pieces of a structured value between ";" joined by single blanks,
// the empty ones left out.
std::string DisplayName(const std::string& value) {
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive so that an empty piece after a closing ";" still ends the loop
  // normally: start equals size, find gives npos, and start moves past size. "Doe;John;;;" comes
  // out as "Doe John", and an empty value as an empty string.
  while (start <= value.size()) {
    auto end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    if (end > start) {
      if (!out.empty()) out += ' ';
      out.append(value, start, end - start);
    }
    start = end + 1;
  }
  return out;
}

// The template argument that fits the gw:: functions to address books. Its member names are what
// those templates refer to, and its column lists and Scan functions must change together, since
// values are read by position.
struct Books {
  using Item = types::Book;
  using Access = types::BookAccess;
  using Shared = types::SharedBook;
  static constexpr const char* kItems = "books_books";
  static constexpr const char* kGrants = "books_books_access";
  static constexpr const char* kRef = "book_id";
  static constexpr const char* kColumns = "id, name";
  static constexpr const char* kShared = "c.id, c.name, c.updated_at";
  // A pointer to member, through which generic code can reach the book's id in a grant without
  // knowing the field's name.
  static constexpr auto kId = &types::BookAccess::BookId;

  // Writes the book row alone, not the owner's grant, and hands the generated id back through id.
  // Columns other than name take the table's defaults.
  static orvo::Error InsertTx(const Context& ctx, pgpool::Tx& tx, const Item& book,
                              std::int64_t& id) {
    return pgpool::TxQuery(tx).QueryRow(
        ctx, gq::Raw("insert into books_books(name) values($1) returning id;", book.Name), id);
  }
  // The total comes before the columns of kColumns, so the select has to put it first. UpdatedAt
  // is not among them and stays as it was in b.
  static orvo::Error Scan(pgpool::Rows& rows, std::int64_t& total, Item& b) {
    return rows.Scan(total, b.Id, b.Name);
  }
  // After the total come the three columns of kShared in their order, then owner, permissions and
  // owner status, which the query has to add behind them.
  static orvo::Error ScanShared(pgpool::Rows& rows, std::int64_t& total, Shared& s) {
    return rows.Scan(total, s.Book.Id, s.Book.Name, s.Book.UpdatedAt, s.Owner, s.Permissions,
                     s.OwnerStatus);
  }
};

}  // namespace

orvo::Error booksAddBookTx(const Context& ctx, pgpool::Tx& tx, types::Book& book,
                           types::BookAccess& access) {
  return gw::AddOwnedTx<Books>(ctx, tx, book, access);
}

orvo::Error BooksAddBook(const Context& ctx, pool::Pool& p, types::Book& book,
                         types::BookAccess& access) {
  return gw::AddOwned<Books>(ctx, p, book, access);
}

orvo::Result<bool> booksUserBookExistTx(const Context& ctx, pgpool::Tx& tx, const std::string& user,
                                        const std::string& name) {
  return gw::OwnsNamed<Books>(ctx, pgpool::TxQuery(tx), user, name);
}

orvo::Result<bool> BooksUserBookExist(const Context& ctx, pool::Pool& p, const std::string& domain,
                                      const std::string& user, const std::string& name) {
  return gw::OwnsNamed<Books>(ctx, p, domain, user, name);
}

orvo::Result<Page<types::Book>> BooksGetUserBooks(const Context& ctx, pool::Pool& p,
                                                  const std::string& domain,
                                                  const std::string& user, std::int64_t id,
                                                  const types::Pagination& pagi) {
  return gw::Owned<Books>(ctx, p, domain, user, id, pagi);
}

orvo::Error BooksUpdateBook(const Context& ctx, pool::Pool& p, const std::string& domain,
                            const types::Book& book) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  // The number of changed rows is not looked at, so an id without a book is not told apart from a
  // rename.
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw("update books_books set name = $1 where id = $2", book.Name, book.Id)));
}

orvo::Error BooksDeleteBook(const Context& ctx, pool::Pool& p, const std::string& domain,
                            std::int64_t bookId) {
  return gw::Delete<Books>(ctx, p, domain, bookId);
}

orvo::Error BooksAddBookAccess(const Context& ctx, pool::Pool& p, const types::BookAccess& a) {
  return gw::AddGrant<Books>(ctx, p, a);
}

orvo::Result<Page<types::BookAccess>> BooksGetBookAccess(const Context& ctx, pool::Pool& p,
                                                         const std::string& domain,
                                                         std::int64_t bookId,
                                                         std::optional<bool> isGroup,
                                                         const types::Pagination& pagi) {
  return gw::Grants<Books>(ctx, p, domain, bookId, isGroup, false, pagi);
}

orvo::Result<std::int64_t> BooksUpdateBookAccess(const Context& ctx, pool::Pool& p,
                                                 const types::BookAccess& a) {
  return gw::UpdateGrant<Books>(ctx, p, a);
}

orvo::Result<std::int64_t> BooksDeleteBookAccess(const Context& ctx, pool::Pool& p,
                                                 const types::BookAccess& a) {
  return gw::DeleteGrant<Books>(ctx, p, a);
}

orvo::Result<Page<types::SharedBook>> BooksGetSharedBooks(
    const Context& ctx, pool::Pool& p, const std::string& domain, const std::string& user,
    const std::vector<std::string>& groups, std::int64_t bookId, const types::Pagination& pagi) {
  return gw::SharedWith<Books>(ctx, p, domain, user, groups, bookId, pagi);
}

orvo::Error BooksUpdateBookUpdatedAt(const Context& ctx, pool::Pool& p, const std::string& domain,
                                     const types::Book& book) {
  // Only the id and the time are taken from book; its name is not written.
  return gw::SetUpdatedAt<Books>(ctx, p, domain, book.Id, book.UpdatedAt);
}

orvo::Error BooksAddBookObjectData(const Context& ctx, pool::Pool& p, const std::string&,
                                   const std::string& domain, types::BookObjectWithData& object) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  const auto& o = object.BookObject;
  // The new id is kept in a local until the transaction has succeeded, so a failed call leaves the
  // caller's object with the id it came with.
  std::int64_t id = 0;
  auto err = pgpool::BeginFunc(ctx, **db, [&](pgpool::Tx& tx) -> orvo::Error {
    if (auto e = pgpool::TxQuery(tx).QueryRow(
            ctx,
            gq::Raw("insert into books_objects(uid, updated_at, book_id) values($1, $2, $3) "
                    "returning id;",
                    o.Uid, o.UpdatedAt, o.BookId),
            id)) {
      // Another request stored the uid after this one looked for it.
      const auto* pg = trace::As<pgpool::PgError>(e);
      // 23505 is PostgreSQL's code for a unique violation. The constraint name is tested too, so
      // that a clash on another unique index is not reported as an existing contact.
      if (pg && pg->Code == "23505" && pg->ConstraintName == "books_objects_unique_idx")
        return trace::Trace(types::ErrBookObjectExists);
      return trace::Trace(e);
    }
    // The data row needs the id returned above, hence the order. The search applies jsonb
    // functions to this column, so text that is not valid JSON is refused by the database, and the
    // error takes the contact row back with it.
    return trace::Trace(pgpool::TxExec(tx).Exec(
        ctx, gq::Raw("insert into books_objects_data (object_id, data) values($1, $2)", id,
                     std::string(object.Data.begin(), object.Data.end()))));
  });
  if (err) return trace::Trace(err);
  object.BookObject.Id = id;
  return {};
}

orvo::Result<std::vector<types::BookObject>> BooksGetBookObjects(const Context& ctx, pool::Pool& p,
                                                                 const std::string& domain,
                                                                 const types::Book& book,
                                                                 const std::string& objectUid) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  std::vector<gq::Value> args{book.Id};
  std::string text = "select id, uid, updated_at, book_id from books_objects where book_id = $1";
  // Text and argument are extended together to keep the numbering in step: the book id is $1 and
  // the uid, when given, $2. No order is asked for, so callers can't rely on one.
  if (!objectUid.empty()) {
    args.emplace_back(objectUid);
    text += " and uid = $2";
  }
  std::vector<types::BookObject> out;
  auto err = pgpool::Query(**db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) {
        types::BookObject o;
        if (auto e = rows.Scan(o.Id, o.Uid, o.UpdatedAt, o.BookId)) return e;
        out.push_back(std::move(o));
        return orvo::Error();
      },
      gq::RawDataset(std::move(text), std::move(args)));
  if (err) return trace::Failure(err);
  return out;
}

orvo::Result<std::shared_ptr<types::BookObjectWithData>> BooksGetBookObjectData(
    const Context& ctx, pool::Pool& p, const std::string& domain, std::int64_t bookId,
    const std::string& objectUid) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  auto obj = std::make_shared<types::BookObjectWithData>();
  // A reference into the result, so the query fills the object in place; only the data passes
  // through a string of its own.
  auto& o = obj->BookObject;
  std::string data;
  auto err = pgpool::Query(**db).QueryRow(
      ctx,
      gq::Raw("select o.id, o.uid, o.updated_at, o.book_id, d.data from books_objects o join "
              "books_objects_data d on d.object_id = o.id where o.book_id = $1 and o.uid = $2 "
              "limit 1",
              bookId, objectUid),
      o.Id, o.Uid, o.UpdatedAt, o.BookId, data);
  // Has to come before the general test, as a missing contact is a successful answer here and not
  // a failure.
  if (err && trace::Is(err, pgpool::ErrNoRows)) return std::shared_ptr<types::BookObjectWithData>();
  if (err) return trace::Failure(err);
  obj->Data.assign(data.begin(), data.end());
  return obj;
}

orvo::Error BooksUpdateBookObjectData(
    const Context& ctx, pool::Pool& p, const std::string&, const std::string& domain,
    const types::BookObjectWithData& object,
    std::optional<std::chrono::system_clock::time_point> ifUpdatedAt) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  const auto& o = object.BookObject;
  return trace::Trace(pgpool::BeginFunc(ctx, **db, [&](pgpool::Tx& tx) -> orvo::Error {
    // The contact's row first: its lock orders concurrent writers, and the
    // condition is judged on the row as the previous writer left it.
    if (ifUpdatedAt) {
      // Say two writers both read time T1. The first sets T2 and commits; the second, having
      // waited for the row lock, finds T2 where it asks for T1 under PostgreSQL's default
      // isolation, matches nothing and gets EtagError. This needs each writer to bring a new time:
      // were T2 equal to T1, the second would pass as well. A contact deleted meanwhile gives the
      // same error.
      std::int64_t id = 0;
      auto e = pgpool::TxQuery(tx).QueryRow(
          ctx,
          gq::Raw("update books_objects set updated_at = $1 where id = $2 and updated_at = $3 "
                  "returning id",
                  o.UpdatedAt, o.Id, *ifUpdatedAt),
          id);
      if (e && trace::Is(e, pgpool::ErrNoRows)) return trace::Trace(types::EtagError);
      if (e) return trace::Trace(e);
    } else if (auto e = pgpool::TxExec(tx).Exec(
                   ctx, gq::Raw("update books_objects set updated_at = $1  where id = $2;",
                                o.UpdatedAt, o.Id))) {
      return trace::Trace(e);
    }
    // Reached only when the first update went through; an error here undoes the new time too. The
    // object's uid and book id are not written.
    return trace::Trace(pgpool::TxExec(tx).Exec(
        ctx, gq::Raw("update books_objects_data set data = $1 where object_id = $2",
                     std::string(object.Data.begin(), object.Data.end()), o.Id)));
  }));
}

orvo::Error BooksDeleteBookObject(const Context& ctx, pool::Pool& p, const std::string& domain,
                                  std::int64_t objectId) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  return trace::Trace(
      pgpool::Exec(**db).Exec(ctx, gq::Raw("delete from books_objects where id = $1;", objectId)));
}

orvo::Error DeleteAllSharedAccessForUserBooks(const Context& ctx, pool::Pool& p,
                                              const std::string& domain, const std::string& user) {
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Trace(db.error());
  // The inner select finds the books user owns, the outer condition spares their owner rows. If
  // user owns book 7 and holds a grant on book 9, the others' grants on 7 go and the one on 9
  // stays.
  return trace::Trace(pgpool::Exec(**db).Exec(
      ctx, gq::Raw("delete from books_books_access where book_id in (select book_id from "
                   "books_books_access where access_to = $1 and is_owner = true) and is_owner = "
                   "false;",
                   user)));
}

orvo::Result<std::vector<common::rawmessage::Address>> BooksSearchBooksObjects(
    const Context& ctx, pool::Pool& p, const std::string& domain,
    const std::vector<std::int64_t>& booksIds, const std::string& q, std::int64_t limit) {
  std::vector<common::rawmessage::Address> out;
  // An empty list would produce "in ()", which PostgreSQL rejects as a syntax error.
  if (booksIds.empty()) return out;
  auto db = p.Get(ctx, domain, "");
  if (!db) return trace::Failure(db);
  // Ids 3 and 8 become "3,8". They are integers turned into digits, so they can stand in the
  // statement text, while the search text goes in as $1.
  std::string ids;
  for (auto id : booksIds) {
    if (!ids.empty()) ids += ",";
    ids += std::to_string(id);
  }
  // The search text is matched literally: its "%" and "_" are escaped.
  auto matches = [](const char* prop) {
    return fmt::format(
        "exists (select 1 from jsonb_path_query(d.data, 'lax $.{}[*].Value') v where v #>> "
        "'{{}}' ilike $1 escape '\\')",
        prop);
  };
  // Cards without an address are dropped in SQL, before the limit counts, so they don't take the
  // place of usable ones. Without an order by, which matches are kept beyond the limit is left to
  // the database.
  auto text = fmt::format(
      "select d.data from books_objects_data d where d.object_id in (select id from "
      "books_objects where book_id in ({})) and ({} or {} or {} or {}) and exists (select 1 from "
      "jsonb_path_query(d.data, 'lax $.EMAIL[*].Value') v where jsonb_typeof(v) <> 'null') "
      "limit {}",
      ids, matches("N"), matches("FN"), matches("NICKNAME"), matches("EMAIL"), limit);
  std::vector<std::string> cards;
  auto err = pgpool::Query(**db).EachRow(
      ctx,
      [&](pgpool::Rows& rows) {
        std::string data;
        if (auto e = rows.Scan(data)) return e;
        cards.push_back(std::move(data));
        return orvo::Error();
      },
      gq::Raw(std::move(text), LikeContains(q)));
  if (err) return trace::Failure(err);
  for (const auto& data : cards) {
    Card card;
    // One card that cannot be decoded fails the whole search instead of being skipped.
    if (auto e = jsoncodec::Unmarshal(data, card)) return trace::Failure(e);
    // The first address is returned even when the text matched a later one of the same card.
    const std::string* email = First(card, "EMAIL");
    if (!email) continue;
    // The fallback goes by presence, not content: an FN with an empty value still counts and gives
    // an empty name. With only N "Doe;John;;;" the name is "Doe John".
    const std::string* name = First(card, "FN");
    if (!name) name = First(card, "N");
    if (!name) name = First(card, "NICKNAME");
    common::rawmessage::Address a;
    a.Name = name ? DisplayName(*name) : "";
    a.Address = *email;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
