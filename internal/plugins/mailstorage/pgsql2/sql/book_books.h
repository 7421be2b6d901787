// The statements on address books, their grants and their contacts
// (books_books, books_books_access, books_objects, books_objects_data of a
// domain's main database), and the contact search of address completion.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/dbi/pgpool/pool.h"
#include "internal/common/rawmessage/address.h"
#include "internal/common/trace/error.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/mailstorage/pgsql2/pool/pool.h"
#include "internal/types/directory.h"
#include "internal/types/groupware.h"

namespace orvo::plugins::mailstorage::pgsql2::sql {

// The book and its owner row in one transaction, on the database of
// access.Domain; the new id goes into book.Id and access.BookId.
orvo::Error BooksAddBook(const common::Context& ctx, pool::Pool& p, types::Book& book,
                         types::BookAccess& access);
// The same inside the caller's transaction.
orvo::Error booksAddBookTx(const common::Context& ctx, common::dbi::pgpool::Tx& tx,
                           types::Book& book, types::BookAccess& access);
// Whether user owns a book of that name.
orvo::Result<bool> BooksUserBookExist(const common::Context& ctx, pool::Pool& p,
                                      const std::string& domain, const std::string& user,
                                      const std::string& name);
orvo::Result<bool> booksUserBookExistTx(const common::Context& ctx, common::dbi::pgpool::Tx& tx,
                                        const std::string& user, const std::string& name);
// The books user owns in the domain (only id when not 0), without their
// change tags.
orvo::Result<Page<types::Book>> BooksGetUserBooks(const common::Context& ctx, pool::Pool& p,
                                                  const std::string& domain,
                                                  const std::string& user, std::int64_t id,
                                                  const types::Pagination& pagi);
// Renames book.Id; the owner is not looked at.
orvo::Error BooksUpdateBook(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                            const types::Book& book);
// Grants, contacts and their data go with the book.
orvo::Error BooksDeleteBook(const common::Context& ctx, pool::Pool& p, const std::string& domain,
                            std::int64_t bookId);
// The grant unless one for the same book, domain and grantee exists.
orvo::Error BooksAddBookAccess(const common::Context& ctx, pool::Pool& p,
                               const types::BookAccess& access);
// The grants of the book without the owner row, of one kind when isGroup is
// given.
orvo::Result<Page<types::BookAccess>> BooksGetBookAccess(const common::Context& ctx, pool::Pool& p,
                                                         const std::string& domain,
                                                         std::int64_t bookId,
                                                         std::optional<bool> isGroup,
                                                         const types::Pagination& pagi);
// These two give the number of rows they changed.
orvo::Result<std::int64_t> BooksUpdateBookAccess(const common::Context& ctx, pool::Pool& p,
                                                 const types::BookAccess& access);
orvo::Result<std::int64_t> BooksDeleteBookAccess(const common::Context& ctx, pool::Pool& p,
                                                 const types::BookAccess& access);
// Every book user reaches in the domain, the own ones included, once each
// with the strongest permission over the personal and group grants.
orvo::Result<Page<types::SharedBook>> BooksGetSharedBooks(
    const common::Context& ctx, pool::Pool& p, const std::string& domain, const std::string& user,
    const std::vector<std::string>& groups, std::int64_t bookId, const types::Pagination& pagi);
orvo::Error BooksUpdateBookUpdatedAt(const common::Context& ctx, pool::Pool& p,
                                     const std::string& domain, const types::Book& book);
// The contact and its data row in one transaction; the new id goes into
// the object. types::ErrBookObjectExists when the book holds the uid.
orvo::Error BooksAddBookObjectData(const common::Context& ctx, pool::Pool& p,
                                   const std::string& user, const std::string& domain,
                                   types::BookObjectWithData& object);
// The contacts of book.Id without their data; only objectUid when not empty.
orvo::Result<std::vector<types::BookObject>> BooksGetBookObjects(const common::Context& ctx,
                                                                 pool::Pool& p,
                                                                 const std::string& domain,
                                                                 const types::Book& book,
                                                                 const std::string& objectUid);
// Null when the book has no such contact.
orvo::Result<std::shared_ptr<types::BookObjectWithData>> BooksGetBookObjectData(
    const common::Context& ctx, pool::Pool& p, const std::string& domain, std::int64_t bookId,
    const std::string& objectUid);
// Data and modification time of object's Id in one transaction. With
// ifUpdatedAt, only while the stored modification time is that instant;
// else nothing changes and the error is types::EtagError.
orvo::Error BooksUpdateBookObjectData(
    const common::Context& ctx, pool::Pool& p, const std::string& user, const std::string& domain,
    const types::BookObjectWithData& object,
    std::optional<std::chrono::system_clock::time_point> ifUpdatedAt = std::nullopt);
orvo::Error BooksDeleteBookObject(const common::Context& ctx, pool::Pool& p,
                                  const std::string& domain, std::int64_t objectId);
// Every grant but the owner rows on the books user owns.
orvo::Error DeleteAllSharedAccessForUserBooks(const common::Context& ctx, pool::Pool& p,
                                              const std::string& domain, const std::string& user);
// At most limit contacts of the books whose names, nickname or address
// contain q (its characters taken literally, without regard to case) and
// that have an address, as display name and address.
orvo::Result<std::vector<common::rawmessage::Address>> BooksSearchBooksObjects(
    const common::Context& ctx, pool::Pool& p, const std::string& domain,
    const std::vector<std::int64_t>& booksIds, const std::string& q, std::int64_t limit);

}  // namespace orvo::plugins::mailstorage::pgsql2::sql
