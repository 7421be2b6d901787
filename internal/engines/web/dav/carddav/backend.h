// The address-book store of the CardDAV layer over the mail-storage plugin
// of the caller's domain: the URL layout, the caller's books and
// permissions, the contacts, and the read-only global address book made on
// the fly from the user directory's global address list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/common/vcard/vcard.h"
#include "internal/engines/web/dav/webdav/carddav/carddav.h"
#include "internal/types/directory.h"

namespace orvo::engines::web::dav::carddav {

namespace proto = webdav::carddav;
using common::Context;

inline constexpr std::string_view Prefix = "/carddav";
inline constexpr std::string_view GlobalBookName = "Глобальная адресная книга";

// Keeps no state: everything comes from the request context ("user",
// "domain") and from storage.
class Backend : public proto::Backend {
 public:
  orvo::Result<std::vector<proto::AddressBook>> AddressBooks(const Context& ctx) override;
  orvo::Result<std::string> AddressbookHomeSetPath(const Context& ctx) override;
  orvo::Result<std::string> CurrentUserPrincipal(const Context& ctx) override;
  orvo::Error DeleteAddressObject(const Context& ctx, const std::string& path) override;
  orvo::Result<proto::AddressObject> GetAddressObject(
      const Context& ctx, const std::string& path, const proto::AddressDataRequest& req) override;
  orvo::Result<std::vector<proto::AddressObject>> ListAddressObjects(
      const Context& ctx, const proto::AddressDataRequest& req,
      const proto::AddressBook& book) override;
  orvo::Result<std::string> PutAddressObject(const Context& ctx, const std::string& path,
                                             const common::vcard::Card& card,
                                             const proto::PutAddressObjectOptions& opts) override;
  orvo::Result<std::vector<proto::AddressObject>> QueryAddressObjects(
      const Context& ctx, const std::string& path, const proto::AddressBookQuery& query) override;

  // The contact of the global book named by an address.
  orvo::Result<proto::AddressObject> GetGALAddressObject(const Context& ctx,
                                                         const std::string& name);
};

// What a path under /carddav/USER/contacts/ names.
struct BookPath {
  std::int64_t BookId = 0;
  bool Global = false;    // the global book; BookId is 0
  std::string ObjectUid;  // one trailing ".vcf" removed; empty for a book
};

// "bad path format: PATH" for a path of fewer than five pieces, the
// number-reading error for a book piece that is neither "global" nor a
// number.
orvo::Result<BookPath> GetBookIdObjectUid(std::string_view path);

// The caller's strongest permission on the book ("all", "read"; empty when
// the caller does not reach it) and the book's owner.
orvo::Result<std::pair<std::string, std::string>> GetBookPerm(const Context& ctx,
                                                              std::int64_t bookId);

// The vCard 3.0 card of a global-address-list entry.
common::vcard::Card GALCard(const types::GALObjectInfo& info);

// "image/png" or "image/jpeg" for bytes that begin with the signature of
// that type, else empty.
std::string_view SniffImage(std::string_view data);

}  // namespace orvo::engines::web::dav::carddav
