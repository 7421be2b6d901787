/*
 * Answers CardDAV requests by taking a book number and a contact name out of the URL path,
 * checking the caller's permission on that book, and then calling the storage plugin of the
 * caller's domain. Paths whose book piece is "global" are served from the user directory instead:
 * its entries become vCards on each read, and writes and queries there get 403. A stored contact's
 * update time is also its ETag, so the tag a read hands out is what a later conditional write is
 * compared with. Stores and deletes finish by moving the book's change tag.
 */
#include "internal/engines/web/dav/carddav/backend.h"

#include <fmt/format.h>

#include <charconv>
#include <type_traits>

#include "internal/common/journal/journal.h"
#include "internal/common/trace/trace.h"
#include "internal/common/util/base64.h"
#include "internal/engines/web/dav/caldav/backend.h"
#include "internal/engines/web/dav/caldav/store_steps.h"
#include "internal/engines/web/dav/webdav/internal/elements.h"
#include "internal/engines/web/dav/webdav/webdav.h"
#include "internal/engines/web/middlewares/middlewares.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/plugins/userdb/fanout.h"
#include "internal/types/errors.h"

namespace orvo::engines::web::dav::carddav {

namespace trace = common::trace;
namespace journal = common::journal;
namespace util = common::util;
namespace vcard = common::vcard;
namespace mailstorage = plugins::mailstorage;
using caldav::ConditionTime;
using caldav::Domain;
using caldav::Forbidden;
using caldav::FormatETag;
using caldav::kBadPath;
using caldav::NotFound;
using caldav::Now;
using caldav::ParseETag;
using caldav::User;
using webdav::internal::NewHTTPError;
using Time = std::chrono::system_clock::time_point;

namespace {

// The match is exact, so the empty permission GetBookPerm gives for a book out of the caller's
// reach fails here and ends as a 403.
bool Reads(std::string_view perm) {
  return perm == types::BooksPermissionAll || perm == types::BooksPermissionRead;
}

// Passes skipPath as true: an error whose text contains kBadPath is returned without a log line,
// while the number-reading error of GetBookIdObjectUid lacks that text and is logged.
template <class R>
R Logged(const Context& ctx, R r) {
  return caldav::Logged(ctx, std::move(r), true);
}

orvo::Result<std::shared_ptr<mailstorage::Books>> Plugin(const std::string& domain) {
  return caldav::StoragePlugin<mailstorage::Books>(domain);
}

// Resolves the caller's groups first, because a book may be reached through a group as well as by
// a personal grant. AddressBooks passes 0 to get the whole list; GetBookPerm passes a book's
// number to get the rows of that book.
orvo::Result<std::vector<types::SharedBook>> SharedBooks(const Context& ctx, std::int64_t bookId) {
  const std::string user = User(ctx);
  auto groups = plugins::userdb::GetUserGroups(ctx, user);
  if (!groups) return Fail(trace::Trace(groups.error()));
  auto page = mailstorage::GetSharedBooks(ctx, Domain(ctx), user, *groups, bookId, "", 0, 0);
  if (!page) return Fail(trace::Trace(page.error()));
  return std::move(page->Items);
}

// The closing slash matters to clients that append a contact name. Read back by GetBookIdObjectUid
// it only adds an empty sixth piece, so the contact name stays empty and the path names the book.
std::string BookPathOf(const std::string& user, std::int64_t id) {
  return fmt::format("{}/{}/contacts/{}/", Prefix, user, id);
}

// The word "global" must stay the one GetBookIdObjectUid compares with; otherwise the announced
// path would be parsed as a number and refused.
std::string GlobalPath(const std::string& user) {
  return fmt::format("{}/{}/contacts/global/", Prefix, user);
}

// The largest body the DAV listeners read: what a client may really store.
constexpr int64_t kMaxResourceSize = int64_t(webdav::MaxRequestBodyBytes);

proto::AddressBook NewBook(std::string path, types::SharedBook row) {
  proto::AddressBook b;
  b.Path = std::move(path);
  // The name is copied while the row is still whole; the row itself is moved into Internal below,
  // where ListAddressObjects finds the Book to hand to storage.
  b.Name = row.Book.Name;
  b.MaxResourceSize = kMaxResourceSize;
  b.SupportedAddressData = {{"text/vcard", "3.0"}};
  b.Internal = std::make_shared<types::SharedBook>(std::move(row));
  return b;
}

// Time and tag come from the same UpdatedAt, which lets PutAddressObject turn a tag back into a
// time and compare it. The card stays empty here; GetAddressObject fills it after decoding, a
// listing does not.
proto::AddressObject StoredObject(std::string path, const types::BookObject& o) {
  proto::AddressObject ao;
  ao.Path = std::move(path);
  ao.ModTime = o.UpdatedAt;
  ao.ETag = FormatETag(o.UpdatedAt);
  return ao;
}

vcard::Field Plain(std::string value) { return vcard::Field{std::move(value), {}, {}}; }

}  // namespace

// Works by position alone. The leading slash yields an empty first piece, so
// "/carddav/U/contacts/5/ab.vcf" splits into "", "carddav", "U", "contacts", "5" and "ab.vcf",
// with the book at index 4 and the contact from index 5 on. The user piece is not read; callers
// take the user from the request context.
orvo::Result<BookPath> GetBookIdObjectUid(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    const auto at = path.find('/', from);
    // The piece is pushed before the loop can end, so the text after the last slash counts even
    // when it is empty.
    pieces.push_back(path.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  // "/carddav/U/contacts" has four pieces and ends here. The text begins with kBadPath, which
  // keeps Logged silent about it.
  if (pieces.size() < 5)
    return Fail(trace::Trace(orvo::NewError(fmt::format("{} {}", kBadPath, path))));
  BookPath out;
  const auto num = pieces[4];
  if (num == "global") {
    out.Global = true;
  } else {
    // from_chars stops quietly at the first character that is no digit, so "5x" would pass as 5
    // without the check that the end of the piece was reached. A number too large for 64 bits is
    // told apart from bad syntax by its error code.
    const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), out.BookId);
    if (ec != std::errc() || end != num.data() + num.size() || num.empty())
      return Fail(trace::Trace(orvo::NewError(fmt::format(
          "strconv.ParseInt: parsing {:?}: {}", std::string(num),
          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"))));
  }
  // Slashes inside a contact name are put back between the pieces: "5/a/b.vcf" gives "a/b.vcf"
  // and, after the suffix is cut, "a/b".
  for (std::size_t i = 5; i < pieces.size(); ++i) {
    if (i > 5) out.ObjectUid += '/';
    out.ObjectUid += pieces[i];
  }
  // The comparison is case-sensitive, so "AB.VCF" keeps its ending. A last piece of just ".vcf"
  // becomes an empty name, which PutAddressObject refuses with 400.
  if (out.ObjectUid.ends_with(".vcf")) out.ObjectUid.resize(out.ObjectUid.size() - 4);
  return out;
}

orvo::Result<std::pair<std::string, std::string>> GetBookPerm(const Context& ctx,
                                                              std::int64_t bookId) {
  auto rows = SharedBooks(ctx, bookId);
  if (!rows) return Fail(rows.error());
  // No row is not an error: the empty permission makes the callers answer 403.
  if (rows->empty()) return std::pair<std::string, std::string>();
  // Only the first row is read, so the result relies on GetSharedBooks putting the strongest grant
  // first when a user has both a personal and a group one.
  return std::pair{std::string(rows->front().Permissions), rows->front().Owner};
}

// Compares leading bytes only, so data shorter than a signature matches nothing. The returned
// views point at literals and stay valid after data is gone.
std::string_view SniffImage(std::string_view data) {
  if (data.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  return {};
}

// Required properties are set always, optional ones only when the entry has a value, so a client
// never sees an empty TEL or ORG. The main address comes first under EMAIL and is also the UID,
// matching the name ListAddressObjects gives the entry.
vcard::Card GALCard(const types::GALObjectInfo& info) {
  vcard::Card card;
  card["VERSION"].push_back(Plain("3.0"));
  auto& email = card["EMAIL"];
  email.push_back(Plain(info.Email));
  for (const auto& alt : info.AltEmails) email.push_back(Plain(alt));
  card["UID"].push_back(Plain(info.Email));
  card["FN"].push_back(Plain(info.DisplayName));
  if (!info.Phone.empty()) card["TEL"].push_back(Plain(info.Phone));
  if (!info.Photo.empty()) {
    // Recognised image bytes go in as base64 with ENCODING=b, the vCard 3.0 form for binary
    // values. Anything else is kept as text and marked as a URI if it begins with "http", which
    // covers "https" too.
    const std::string_view kind = SniffImage(info.Photo);
    vcard::Field photo;
    if (kind == "image/png" || kind == "image/jpeg") {
      photo.Value = util::Base64Encode(info.Photo);
      photo.Params["TYPE"] = {kind == "image/png" ? "PNG" : "JPEG"};
      photo.Params["ENCODING"] = {"b"};
    } else {
      photo.Value = info.Photo;
      if (info.Photo.starts_with("http")) photo.Params["VALUE"] = {"uri"};
    }
    card["PHOTO"].push_back(std::move(photo));
  }
  if (!info.Birthday.empty()) card["BDAY"].push_back(Plain(info.Birthday));
  if (!info.Address.empty()) {
    // An address of one text becomes the first of the seven components.
    std::string adr = info.Address;
    // Six semicolons separate seven components. A text that already has one, such as
    // ";;Street;Town;;;", is taken as structured and left as it is.
    if (adr.find(';') == std::string::npos) adr += ";;;;;;";
    card["ADR"].push_back(Plain(std::move(adr)));
  }
  if (!info.Organization.empty()) card["ORG"].push_back(Plain(info.Organization));
  if (!info.Role.empty()) {
    card["TITLE"].push_back(Plain(info.Role));
    card["ROLE"].push_back(Plain(info.Role));
  }
  return card;
}

orvo::Result<std::string> Backend::AddressbookHomeSetPath(const Context& ctx) {
  return fmt::format("{}/{}/contacts/", Prefix, User(ctx));
}

orvo::Result<std::string> Backend::CurrentUserPrincipal(const Context& ctx) {
  return fmt::format("{}/{}/", Prefix, User(ctx));
}

orvo::Result<std::vector<proto::AddressBook>> Backend::AddressBooks(const Context& ctx) {
  auto run = [&]() -> orvo::Result<std::vector<proto::AddressBook>> {
    auto rows = SharedBooks(ctx, 0);
    if (!rows) return Fail(rows.error());
    const std::string user = User(ctx);
    std::vector<proto::AddressBook> out;
    types::SharedBook global;
    global.Book.Name = std::string(GlobalBookName);
    global.Permissions = std::string(types::BooksPermissionRead);
    out.push_back(NewBook(GlobalPath(user), std::move(global)));
    for (auto& row : *rows) {
      // Both conditions are needed: a user's own book of the same name has an owner and keeps its
      // numbered path. The path is worked out before the row is moved into NewBook.
      std::string path = row.Owner.empty() && row.Book.Name == GlobalBookName
                             ? GlobalPath(user)
                             : BookPathOf(user, row.Book.Id);
      out.push_back(NewBook(std::move(path), std::move(row)));
    }
    return out;
  };
  return Logged(ctx, run());
}

orvo::Result<proto::AddressObject> Backend::GetGALAddressObject(const Context& ctx,
                                                                const std::string& name) {
  auto info = plugins::userdb::GetObjectInfo(ctx, Domain(ctx), name);
  if (!info) return Fail(trace::Trace(info.error()));
  // The outer result tells a failed lookup, the inner pointer an entry that does not exist; only
  // the latter becomes a 404.
  if (!*info) {
    journal::Debug(fmt::format("GAL book object not found: domain: {}, user: {}, object_uid: {}",
                               Domain(ctx), User(ctx), name));
    return Fail(trace::Trace(NotFound()));
  }
  proto::AddressObject ao;
  ao.Path = name;
  // The tag is the time of this read, not of a change in the directory, so reads at different
  // times give different tags.
  ao.ETag = FormatETag(Now());
  ao.Card = GALCard(**info);
  return ao;
}

orvo::Result<proto::AddressObject> Backend::GetAddressObject(const Context& ctx,
                                                             const std::string& path,
                                                             const proto::AddressDataRequest&) {
  auto run = [&]() -> orvo::Result<proto::AddressObject> {
    auto bp = GetBookIdObjectUid(path);
    if (!bp) return Fail(bp.error());
    if (bp->Global) return GetGALAddressObject(ctx, bp->ObjectUid);
    // Permission is settled before the contact is looked up, so a caller without access gets 403
    // whether or not the contact exists.
    auto perm = GetBookPerm(ctx, bp->BookId);
    if (!perm) return Fail(perm.error());
    if (!Reads(perm->first)) return Fail(trace::Trace(Forbidden()));
    auto p = Plugin(Domain(ctx));
    if (!p) return Fail(p.error());
    auto obj = (*p)->GetBookObjectData(ctx, Domain(ctx), bp->BookId, bp->ObjectUid);
    if (!obj) return Fail(trace::Trace(obj.error()));
    if (!*obj) {
      journal::Debug(fmt::format(
          "Book object not found: domain: {}, user: {}, book_id: {}, object_uid: {}, full path: "
          "{}, book owner: {}",
          Domain(ctx), User(ctx), bp->BookId, bp->ObjectUid, path, perm->second));
      return Fail(trace::Trace(NotFound()));
    }
    const auto& stored = **obj;
    auto card = vcard::DecodeStored(
        std::string_view(reinterpret_cast<const char*>(stored.Data.data()), stored.Data.size()));
    if (!card) return Fail(trace::Trace(card.error()));
    auto ao = StoredObject(path, stored.BookObject);
    ao.Card = std::move(*card);
    return ao;
  };
  return Logged(ctx, run());
}

orvo::Result<std::vector<proto::AddressObject>> Backend::ListAddressObjects(
    const Context& ctx, const proto::AddressDataRequest&, const proto::AddressBook& book) {
  auto run = [&]() -> orvo::Result<std::vector<proto::AddressObject>> {
    auto bp = GetBookIdObjectUid(book.Path);
    if (!bp) return Fail(bp.error());
    std::vector<proto::AddressObject> out;
    if (bp->Global) {
      auto emails = plugins::userdb::GetGALObjectsUniqueEmails(ctx, Domain(ctx));
      if (!emails) return Fail(trace::Trace(emails.error()));
      // Taken once before the loop, so the entries of one listing share a single tag.
      const std::string tag = FormatETag(Now());
      for (const auto& e : *emails) {
        proto::AddressObject ao;
        ao.Path = e;
        ao.ETag = tag;
        out.push_back(std::move(ao));
      }
      return out;
    }
    auto p = Plugin(Domain(ctx));
    if (!p) return Fail(p.error());
    types::Book stored;
    // Storage gets the Book from Internal, not the number parsed from Path, so a caller listing a
    // stored book must fill Internal, as QueryAddressObjects does.
    if (book.Internal) stored = book.Internal->Book;
    auto list = (*p)->GetBookObjects(ctx, Domain(ctx), stored);
    if (!list) return Fail(trace::Trace(list.error()));
    for (const auto& o : *list) out.push_back(StoredObject(o.Uid, o));
    return out;
  };
  return Logged(ctx, run());
}

orvo::Result<std::vector<proto::AddressObject>> Backend::QueryAddressObjects(
    const Context& ctx, const std::string& path, const proto::AddressBookQuery&) {
  auto bp = GetBookIdObjectUid(path);
  if (!bp) return Fail(bp.error());
  if (bp->Global) return Fail(trace::Trace(Forbidden()));
  auto perm = GetBookPerm(ctx, bp->BookId);
  if (!perm) return Fail(perm.error());
  if (!Reads(perm->first)) return Fail(trace::Trace(Forbidden()));
  proto::AddressBook book;
  book.Path = path;
  book.Internal = std::make_shared<types::SharedBook>();
  book.Internal->Book.Id = bp->BookId;
  // The listing logs its own failures; wrapping this method in Logged as well would write them
  // twice.
  return ListAddressObjects(ctx, {}, book);
}

orvo::Result<std::string> Backend::PutAddressObject(const Context& ctx, const std::string& path,
                                                    const vcard::Card& card,
                                                    const proto::PutAddressObjectOptions& opts) {
  auto run = [&]() -> orvo::Result<std::string> {
    const std::string domain = Domain(ctx), user = User(ctx);
    auto bp = GetBookIdObjectUid(path);
    if (!bp) return Fail(bp.error());
    if (bp->Global) return Fail(trace::Trace(Forbidden()));
    auto perm = GetBookPerm(ctx, bp->BookId);
    if (!perm) return Fail(perm.error());
    // Writing needs the full permission; a reader stops here, before storage is touched.
    if (perm->first != types::BooksPermissionAll) return Fail(trace::Trace(Forbidden()));
    if (bp->ObjectUid.empty())
      return Fail(NewHTTPError(400, orvo::NewError("carddav: a contact needs a name in its path")));
    const std::string data = vcard::EncodeStored(card);
    auto p = Plugin(domain);
    if (!p) return Fail(p.error());
    auto stored = (*p)->GetBookObjectData(ctx, domain, bp->BookId, bp->ObjectUid);
    if (!stored) return Fail(trace::Trace(stored.error()));
    const bool inmAny = opts.IfNoneMatch.IsWildcard();
    if (!*stored) {
      types::BookObjectWithData rec;
      rec.BookObject.Uid = bp->ObjectUid;
      rec.BookObject.UpdatedAt = Now();
      rec.BookObject.BookId = bp->BookId;
      rec.Data.assign(data.begin(), data.end());
      if (auto err = (*p)->AddBookObjectData(ctx, domain, user, rec)) {
        // Another request stored the contact first.
        if (trace::Is(err, types::ErrBookObjectExists))
          return Fail(inmAny ? trace::Trace(types::EtagError)
                             : NewHTTPError(409, trace::Trace(err)));
        return Fail(trace::Trace(err));
      }
    } else {
      // Starts from a copy of the stored record, so the contact's identity is kept and only its
      // time and data are replaced.
      types::BookObjectWithData rec = **stored;
      const Time current = rec.BookObject.UpdatedAt;
      // An outer failure means the condition could not be read; an empty inner value means there
      // is no time to compare.
      auto im = ConditionTime(opts.IfMatch);
      if (!im) return Fail(im.error());
      if (*im && **im != current) return Fail(trace::Trace(types::EtagError));
      // "*" asks for a new contact only.
      if (inmAny) return Fail(trace::Trace(types::EtagError));
      auto inm = ConditionTime(opts.IfNoneMatch);
      if (!inm) return Fail(inm.error());
      if (*inm && **inm == current) return Fail(trace::Trace(types::EtagError));
      rec.BookObject.UpdatedAt = Now();
      rec.Data.assign(data.begin(), data.end());
      // The expected time goes along with the update because another writer may store between the
      // read above and this call. Two writers holding one tag can both pass the comparison above,
      // yet only one update gets through.
      if (auto err = (*p)->UpdateBookObjectData(ctx, domain, user, rec, *im))
        return Fail(trace::Trace(err));
    }
    // Both branches meet here, so the change tag moves only after a contact was stored; a refused
    // write has returned earlier and leaves it alone.
    if (auto err = (*p)->UpdateBookCtag(ctx, domain, bp->BookId)) return Fail(trace::Trace(err));
    return path;
  };
  return Logged(ctx, run());
}

orvo::Error Backend::DeleteAddressObject(const Context& ctx, const std::string& path) {
  auto run = [&]() -> orvo::Error {
    auto bp = GetBookIdObjectUid(path);
    if (!bp) return bp.error();
    if (bp->Global) return trace::Trace(Forbidden());
    auto perm = GetBookPerm(ctx, bp->BookId);
    if (!perm) return perm.error();
    if (perm->first != types::BooksPermissionAll) return trace::Trace(Forbidden());
    auto p = Plugin(Domain(ctx));
    if (!p) return p.error();
    // There is no lookup first: deleting a contact that is not there goes the same way and also
    // moves the change tag.
    if (auto err = (*p)->DeleteBookObject(ctx, Domain(ctx), bp->BookId, bp->ObjectUid))
      return trace::Trace(err);
    if (auto err = (*p)->UpdateBookCtag(ctx, Domain(ctx), bp->BookId)) return trace::Trace(err);
    return {};
  };
  return Logged(ctx, run());
}

}  // namespace orvo::engines::web::dav::carddav
