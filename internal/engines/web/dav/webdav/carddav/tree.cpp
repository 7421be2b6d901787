// The address-book resource tree behind the WebDAV core: what kind of
// resource a path names, and what OPTIONS, GET, PROPFIND, PROPPATCH, PUT and
// DELETE make of it; and the vCard writer.
#include <fmt/format.h>

#include "internal/common/rawmessage/mediatype.h"
#include "internal/common/util/text.h"
#include "internal/engines/router/static.h"
#include "internal/engines/web/dav/webdav/carddav/carddav.h"
#include "internal/engines/web/dav/webdav/carddav/elements.h"

namespace orvo::engines::web::dav::webdav::carddav {

namespace http = boost::beast::http;
namespace util = common::util;
namespace vcard = common::vcard;
using internal::NewHTTPError;

namespace {

enum class ResourceKind {
  Root = 0,
  UserPrincipal,
  AddressBookHomeSet,
  AddressBook,
  AddressObject,
  None
};

// Properties whose value is written without escaping.
bool Unescaped(std::string_view name) { return name == "PHOTO"; }

bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!NameChar(c)) return false;
  return true;
}

bool Control(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && u != '\t') || u == 0x7f;
}

// A line break (CR LF, LF or a lone CR) becomes "\n" in every value: a raw
// one would end the content line, and what follows it would be read as
// properties of their own. The other escapes apply unless raw is set; in a
// list the commas separate its texts and an escaped one is kept.
void AppendValue(std::string& out, std::string_view v, bool raw, bool list) {
  for (size_t i = 0; i < v.size(); i++) {
    char c = v[i];
    if (list && c == '\\' && i + 1 < v.size() && v[i + 1] == ',') {
      out += "\\,";
      i++;
    } else if (list && c == ',') {
      out += ',';
    } else if (c == '\r') {
      if (i + 1 < v.size() && v[i + 1] == '\n') i++;
      out += "\\n";
    } else if (c == '\n') {
      out += "\\n";
    } else if (!raw && c == '\\') {
      out += "\\\\";
    } else if (!raw && c == ',') {
      out += "\\,";
    } else {
      out += c;
    }
  }
}

orvo::Error FormatLine(std::string& out, const std::string& name, const vcard::Field& f) {
  if (!ValidName(name)) return Wrapf("vcard: bad property name {}", util::GoQuote(name));
  if (!f.Group.empty()) {
    if (!ValidName(f.Group)) return Wrapf("vcard: bad group {}", util::GoQuote(f.Group));
    out += f.Group;
    out += '.';
  }
  out += name;
  for (const auto& [pname, values] : f.Params) {
    if (!ValidName(pname)) return Wrapf("vcard: bad parameter name {}", util::GoQuote(pname));
    for (const auto& v : values) {
      for (char c : v)
        if (c == '"' || Control(c))
          return Wrapf("vcard: parameter {} cannot carry the value {}", pname, util::GoQuote(v));
      out += ';';
      out += pname;
      out += '=';
      // Parameter values are read back as written, unescaped; one holding a
      // separator is quoted so that it stays one value.
      if (v.find_first_of(":;,") != std::string::npos) {
        out += '"';
        out += v;
        out += '"';
      } else {
        out += v;
      }
    }
  }
  out += ':';
  AppendValue(out, f.Value, Unescaped(name), vcard::IsListValued(name));
  return nullptr;
}

// PropFindFunc of a value known in advance.
template <class T>
PropFindFunc Value(T v) {
  return [v = std::move(v)](const RawXMLValue&) -> orvo::Result<RawXMLValue> {
    return internal::EncodeRawXMLElement(v);
  };
}

PropFindFunc Raw(RawXMLValue v) {
  return [v = std::move(v)](const RawXMLValue&) -> orvo::Result<RawXMLValue> { return v; };
}

Href PathHref(std::string path) { return Href::FromPath(std::move(path)); }

class Tree : public webdav::Backend {
 public:
  Tree(std::shared_ptr<carddav::Backend> b, std::string prefix)
      : b_(std::move(b)), prefix_(std::move(prefix)) {}

  ResourceKind KindAt(const std::string& p) const {
    std::string path = router::CleanPath(p);
    if (path != "/" && path.ends_with('/')) path.pop_back();
    if (path.starts_with(prefix_)) path = path.substr(prefix_.size());
    if (path.empty() || path[0] != '/') path = "/" + path;
    if (path == "/") return ResourceKind::Root;
    size_t n = 0;
    for (char c : path)
      if (c == '/') n++;
    if (n > 4) return ResourceKind::None;
    return ResourceKind(n);
  }

  orvo::Result<OptionsResult> Options(const Request& r) override {
    OptionsResult out;
    out.Caps = {"addressbook"};
    if (KindAt(r.Path()) == ResourceKind::AddressObject) {
      auto ao = b_->GetAddressObject(r.Context(), r.Path(), AddressDataRequest{});
      if (!ao) {
        // The store's errors come traced.
        if (!internal::IsNotFound(ao.error())) return Fail(ao.error());
        out.Allow = {"OPTIONS", "PUT"};
        return out;
      }
      out.Allow = {"OPTIONS", "HEAD", "GET", "PUT", "DELETE", "PROPFIND"};
      return out;
    }
    out.Allow = {"OPTIONS", "PROPFIND", "REPORT", "DELETE", "MKCOL"};
    return out;
  }

  orvo::Error HeadGet(engines::Response& w, const Request& r) override {
    bool head = r.Message().method() == http::verb::head;
    AddressDataRequest req;
    req.AllProp = !head;
    auto ao = b_->GetAddressObject(r.Context(), r.Path(), req);
    if (!ao) return ao.error();
    // The card is written whole before anything is answered, so that one
    // that cannot be written answers 500 and never a cut 200.
    std::string body;
    if (auto err = VcardEncoder{body}.Encode(ao->Card)) return err;
    w.set(http::field::content_type, "text/vcard");
    if (ao->ContentLength > 0)
      w.set(http::field::content_length, std::to_string(ao->ContentLength));
    if (!ao->ETag.empty()) w.set(http::field::etag, internal::ETag{ao->ETag}.MarshalText());
    if (ao->ModTime != Time{})
      w.set(http::field::last_modified, internal::Time{ao->ModTime}.MarshalText());
    w.result(200);
    if (!head) w.body() = std::move(body);
    return nullptr;
  }

  orvo::Result<MultiStatus> PropFind(const Request& r, const webdav::PropFind& pf,
                                     Depth depth) override {
    const Context& ctx = r.Context();
    const std::string& path = r.Path();
    std::vector<internal::Response> out;
    auto add = [&](orvo::Result<internal::Response> resp) -> orvo::Error {
      if (!resp) return resp.error();
      out.push_back(std::move(*resp));
      return nullptr;
    };
    switch (KindAt(path)) {
      case ResourceKind::Root:
        if (auto err = add(PropFindRoot(ctx, pf))) return Fail(err);
        break;
      case ResourceKind::UserPrincipal: {
        auto principal = b_->CurrentUserPrincipal(ctx);
        if (!principal) return Fail(principal.error());
        if (path != *principal) break;
        if (auto err = add(PropFindUserPrincipal(ctx, pf))) return Fail(err);
        if (depth != Depth::Zero) {
          if (auto err = add(PropFindHomeSet(ctx, pf))) return Fail(err);
          if (depth == Depth::Infinity)
            if (auto err = PropFindAllAddressBooks(ctx, pf, true, out)) return Fail(err);
        }
        break;
      }
      case ResourceKind::AddressBookHomeSet: {
        auto home = b_->AddressbookHomeSetPath(ctx);
        if (!home) return Fail(home.error());
        if (path != *home) break;
        if (auto err = add(PropFindHomeSet(ctx, pf))) return Fail(err);
        if (depth != Depth::Zero)
          if (auto err = PropFindAllAddressBooks(ctx, pf, depth == Depth::Infinity, out))
            return Fail(err);
        break;
      }
      case ResourceKind::AddressBook: {
        auto books = b_->AddressBooks(ctx);
        if (!books) return Fail(books.error());
        for (const auto& book : *books) {
          if (book.Path != path) continue;
          if (auto err = add(PropFindAddressBook(ctx, pf, book))) return Fail(err);
          if (depth != Depth::Zero)
            if (auto err = PropFindAllAddressObjects(ctx, pf, book, out)) return Fail(err);
          break;
        }
        break;
      }
      case ResourceKind::AddressObject: {
        auto ao = b_->GetAddressObject(ctx, path, AddressDataRequest{});
        if (!ao) return Fail(ao.error());
        if (auto err = add(PropFindAddressObject(ctx, *b_, pf, *ao))) return Fail(err);
        break;
      }
      case ResourceKind::None:
        break;
    }
    return internal::NewMultiStatus(std::move(out));
  }

  // Nothing here takes properties: every instruction is refused, 501 on the
  // home set and 405 elsewhere.
  orvo::Result<internal::Response> PropPatch(const Request& r, const PropertyUpdate& pu) override {
    auto home = b_->AddressbookHomeSetPath(r.Context());
    if (!home) return Fail(home.error());
    internal::Response resp = internal::NewOKResponse(r.Path());
    const int code = r.Path() == *home ? 501 : 405;
    auto refuse = [&] {
      resp.EncodeProp(code, internal::NewRawXMLElement(internal::Prop::XMLName, {}, {}));
    };
    for (size_t i = 0; i < pu.Remove.size(); i++) refuse();
    for (size_t i = 0; i < pu.Set.size(); i++) refuse();
    return resp;
  }

  orvo::Result<std::optional<Href>> Put(const Request& r) override {
    PutAddressObjectOptions opts;
    opts.IfNoneMatch.Value = std::string(r.Header("If-None-Match"));
    opts.IfMatch.Value = std::string(r.Header("If-Match"));
    auto mt = common::rawmessage::ParseMediaType(r.Header("Content-Type"));
    if (mt.err)
      return Fail(NewHTTPError(400, Wrapf("carddav: malformed Content-Type: {}", W(mt.err))));
    if (mt.type != "text/vcard")
      return Fail(
          NewHTTPError(400, Wrapf("carddav: unsupporetd Content-Type {}", util::GoQuote(mt.type))));
    // A card that cannot be read is refused: answering success would leave
    // the client believing the contact is on the server.
    auto card = vcard::Read(r.Body());
    if (!card)
      return Fail(NewHTTPError(400, Wrapf("carddav: failed to parse vCard: {}", W(card.error()))));
    auto stored = b_->PutAddressObject(r.Context(), r.Path(), *card, opts);
    if (!stored) return Fail(stored.error());
    return std::optional<Href>(PathHref(*stored));
  }

  orvo::Error Delete(const Request& r) override {
    return b_->DeleteAddressObject(r.Context(), r.Path());
  }

  orvo::Error Mkcol(const Request&) override {
    return NewHTTPError(403, NewError("carddav: address book creation unsupported"));
  }
  orvo::Result<bool> Copy(const Request&, const Href&, bool, bool) override {
    return Fail(NotSupported());
  }
  orvo::Result<bool> Move(const Request&, const Href&, bool) override {
    return Fail(NotSupported());
  }

 private:
  static orvo::Error NotSupported() {
    return NewHTTPError(400, NewError("carddav: not supported"));
  }

  PropFindFunc PrincipalProp(const Context& ctx) {
    return [&ctx, b = b_](const RawXMLValue&) -> orvo::Result<RawXMLValue> {
      auto principal = b->CurrentUserPrincipal(ctx);
      if (!principal) return Fail(principal.error());
      return internal::EncodeRawXMLElement(
          internal::CurrentUserPrincipal{PathHref(*principal), std::nullopt});
    };
  }

  orvo::Result<internal::Response> PropFindRoot(const Context& ctx, const webdav::PropFind& pf) {
    auto principal = b_->CurrentUserPrincipal(ctx);
    if (!principal) return Fail(principal.error());
    PropFindTable t;
    t[internal::CurrentUserPrincipalName] =
        Value(internal::CurrentUserPrincipal{PathHref(*principal), std::nullopt});
    t[internal::ResourceTypeName] = Value(internal::NewResourceType({internal::CollectionName}));
    return NewPropFindResponse(*principal, pf, t);
  }

  orvo::Result<internal::Response> PropFindUserPrincipal(const Context& ctx,
                                                         const webdav::PropFind& pf) {
    auto principal = b_->CurrentUserPrincipal(ctx);
    if (!principal) return Fail(principal.error());
    auto home = b_->AddressbookHomeSetPath(ctx);
    if (!home) return Fail(home.error());
    PropFindTable t;
    t[internal::CurrentUserPrincipalName] =
        Value(internal::CurrentUserPrincipal{PathHref(*principal), std::nullopt});
    t[AddressbookHomeSetName] = Value(AddressbookHomeSet{PathHref(*home)});
    t[internal::ResourceTypeName] = Value(internal::NewResourceType({internal::CollectionName}));
    return NewPropFindResponse(*principal, pf, t);
  }

  orvo::Result<internal::Response> PropFindHomeSet(const Context& ctx, const webdav::PropFind& pf) {
    auto principal = b_->CurrentUserPrincipal(ctx);
    if (!principal) return Fail(principal.error());
    auto home = b_->AddressbookHomeSetPath(ctx);
    if (!home) return Fail(home.error());
    PropFindTable t;
    t[internal::CurrentUserPrincipalName] =
        Value(internal::CurrentUserPrincipal{PathHref(*principal), std::nullopt});
    t[internal::ResourceTypeName] = Value(internal::NewResourceType({internal::CollectionName}));
    return NewPropFindResponse(*home, pf, t);
  }

  orvo::Result<internal::Response> PropFindAddressBook(const Context& ctx,
                                                       const webdav::PropFind& pf,
                                                       const AddressBook& book) {
    bool all = book.Internal && book.Internal->Permissions == types::BooksPermissionAll;
    PropFindTable t;
    t[internal::CurrentUserPrincipalName] = PrincipalProp(ctx);
    t[internal::ResourceTypeName] =
        Value(internal::NewResourceType({internal::CollectionName, AddressBookName}));
    t[internal::DisplayNameName] = Value(internal::DisplayName{book.Name});
    t[AddressbookDescriptionName] = Value(AddressbookDescription{book.Description});
    t[SupportedAddressDataName] = Raw(internal::NewRawXMLElement(
        SupportedAddressDataName, {},
        {internal::NewRawXMLElement(
            AddressDataTypeName, {{{"", "content-type"}, "text/vcard"}, {{"", "version"}, "3.0"}},
            {})}));
    std::vector<Name> privileges = {internal::PrivilegeRead, internal::PrivilegeReadAcl,
                                    internal::PrivilegeReadCurrentUserPrivilegeSet};
    if (all)
      privileges.insert(
          privileges.end(),
          {internal::PrivilegeWrite, internal::PrivilegeWriteContent,
           internal::PrivilegeWriteProperties, internal::PrivilegeBind, internal::PrivilegeUnbind});
    t[internal::CurrentUserPrivilegeSetName] =
        Value(internal::CurrentUserPrivilegeSet{internal::NewPrivilegeType(privileges)});
    if (book.MaxResourceSize > 0)
      t[MaxResourceSizeName] = Value(MaxResourceSize{book.MaxResourceSize});
    return NewPropFindResponse(book.Path, pf, t);
  }

  orvo::Error PropFindAllAddressBooks(const Context& ctx, const webdav::PropFind& pf, bool recurse,
                                      std::vector<internal::Response>& out) {
    auto books = b_->AddressBooks(ctx);
    if (!books) return books.error();
    for (const auto& book : *books) {
      auto resp = PropFindAddressBook(ctx, pf, book);
      if (!resp) return resp.error();
      out.push_back(std::move(*resp));
      if (recurse)
        if (auto err = PropFindAllAddressObjects(ctx, pf, book, out)) return err;
    }
    return nullptr;
  }

  orvo::Error PropFindAllAddressObjects(const Context& ctx, const webdav::PropFind& pf,
                                        const AddressBook& book,
                                        std::vector<internal::Response>& out) {
    auto objs = b_->ListAddressObjects(ctx, AddressDataRequest{}, book);
    if (!objs) return objs.error();
    for (const auto& ao : *objs) {
      auto resp = PropFindAddressObject(ctx, *b_, pf, ao);
      if (!resp) return resp.error();
      out.push_back(std::move(*resp));
    }
    return nullptr;
  }

  std::shared_ptr<carddav::Backend> b_;
  std::string prefix_;
};

}  // namespace

orvo::Error VcardEncoder::Encode(const vcard::Card& card) const {
  auto version = card.find("VERSION");
  if (version == card.end() || version->second.empty())
    return NewError("vcard: VERSION field missing");
  std::string out = "BEGIN:VCARD\r\n";
  if (auto err = FormatLine(out, "VERSION", version->second.front())) return err;
  out += "\r\n";
  // The map holds the names in byte order.
  for (const auto& [name, fields] : card) {
    if (util::ToUpper(name) == "VERSION") continue;
    for (const auto& f : fields) {
      if (auto err = FormatLine(out, name, f)) return err;
      out += "\r\n";
    }
  }
  out += "END:VCARD\r\n";
  w += out;
  return nullptr;
}

orvo::Result<internal::Response> PropFindAddressObject(const Context& ctx,
                                                       carddav::Backend& backend,
                                                       const webdav::PropFind& pf,
                                                       const AddressObject& ao) {
  PropFindTable t;
  t[internal::CurrentUserPrincipalName] =
      [&ctx, &backend](const RawXMLValue&) -> orvo::Result<RawXMLValue> {
    auto principal = backend.CurrentUserPrincipal(ctx);
    if (!principal) return Fail(principal.error());
    return internal::EncodeRawXMLElement(
        internal::CurrentUserPrincipal{PathHref(*principal), std::nullopt});
  };
  t[internal::GetContentTypeName] = Value(internal::GetContentType{"text/vcard"});
  t[AddressDataName] = [&ao](const RawXMLValue&) -> orvo::Result<RawXMLValue> {
    std::string text;
    if (auto err = VcardEncoder{text}.Encode(ao.Card)) return Fail(err);
    return internal::EncodeRawXMLElement(AddressDataResp{std::move(text)});
  };
  if (ao.ContentLength > 0)
    t[internal::GetContentLengthName] = Value(internal::GetContentLength{ao.ContentLength});
  if (ao.ModTime != Time{})
    t[internal::GetLastModifiedName] = Value(internal::GetLastModified{internal::Time{ao.ModTime}});
  if (!ao.ETag.empty())
    t[internal::GetETagName] = Value(internal::GetETag{internal::ETag{ao.ETag}});
  return NewPropFindResponse(ao.Path, pf, t);
}

std::shared_ptr<webdav::Backend> NewTreeBackend(std::shared_ptr<carddav::Backend> backend,
                                                std::string prefix) {
  return std::make_shared<Tree>(std::move(backend), std::move(prefix));
}

}  // namespace orvo::engines::web::dav::webdav::carddav
