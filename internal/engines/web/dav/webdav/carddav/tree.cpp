// The address-book resource tree behind the WebDAV core: what kind of
// resource a path names, and what OPTIONS, GET, PROPFIND, PROPPATCH, PUT and
// DELETE make of it; and the vCard writer.
#include <fmt/format.h>

#include "internal/common/util/text.h"
#include "internal/engines/web/dav/webdav/carddav/carddav.h"
#include "internal/engines/web/dav/webdav/carddav/elements.h"
#include "internal/engines/web/dav/webdav/tree.h"

namespace orvo::engines::web::dav::webdav::carddav {

namespace http = boost::beast::http;
namespace util = common::util;
namespace vcard = common::vcard;
using internal::NewHTTPError;

namespace {

// Properties whose value is written without escaping.
bool Unescaped(std::string_view name) { return name == "PHOTO"; }

// ASCII letters, digits and the hyphen only, compared by range so that the result does not depend
// on the locale.
bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Used for property, group and parameter names alike. These are written without escaping or
// quoting, so a colon, semicolon, dot or line break in one would change how the line is split.
bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!NameChar(c)) return false;
  return true;
}

// The tab is let through. The cast matters where char is signed: bytes of 0x80 and above, as in
// UTF-8 text, would be negative, compare below 0x20 and be taken for control characters.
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
    // This test has to come before the plain comma and backslash branches. In a list the value
    // a\,b,c comes out unchanged; without this branch its backslash would be doubled and the comma
    // after it would become a separator.
    if (list && c == '\\' && i + 1 < v.size() && v[i + 1] == ',') {
      out += "\\,";
      i++;
    } else if (list && c == ',') {
      out += ',';
    } else if (c == '\r') {
      // Skipping the line feed of a CR LF pair keeps it one break: CR LF gives a single \n, where
      // two separate steps would give two.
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

// Appends one content line without its line end, in the order group, name, parameters, value. On
// failure out may already hold part of the line, so the caller must write into a scratch text and
// drop it.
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
      // Such a value is refused, not altered: a double quote would close the quoted form early,
      // and a line break would end the content line.
      for (char c : v)
        if (c == '"' || Control(c))
          return Wrapf("vcard: parameter {} cannot carry the value {}", pname, util::GoQuote(v));
      // The parameter name is repeated for each value, so TYPE with work and voice becomes
      // ;TYPE=work;TYPE=voice. A parameter with an empty value list writes nothing.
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

Href PathHref(std::string path) { return Href::FromPath(std::move(path)); }

// Connects the generic collection tree to the address-book store. The base receives this class as
// a template argument and works with its members by name, so renaming one or changing its
// signature affects the base too. It keeps no state between calls beyond the store pointer and the
// prefix given to the base.
class Tree : public CollectionTree<Tree, AddressBook, AddressObject> {
 public:
  Tree(std::shared_ptr<carddav::Backend> b, std::string prefix)
      : CollectionTree(std::move(prefix)), b_(std::move(b)) {}

  std::vector<std::string> Caps() const { return {"addressbook"}; }
  orvo::Result<std::string> PrincipalPath(const Context& ctx) {
    return b_->CurrentUserPrincipal(ctx);
  }
  orvo::Result<std::string> HomeSetPath(const Context& ctx) {
    return b_->AddressbookHomeSetPath(ctx);
  }
  orvo::Result<std::vector<AddressBook>> Collections(const Context& ctx) {
    return b_->AddressBooks(ctx);
  }
  // The default request names no properties and does not set AllProp. GET asks the store
  // differently, with AllProp set.
  orvo::Result<std::vector<AddressObject>> Objects(const Context& ctx, const AddressBook& book) {
    return b_->ListAddressObjects(ctx, AddressDataRequest{}, book);
  }
  orvo::Result<AddressObject> ObjectAt(const Context& ctx, const std::string& path) {
    return b_->GetAddressObject(ctx, path, AddressDataRequest{});
  }
  orvo::Result<internal::Response> RootAnswer(const Context& ctx, const webdav::PropFind& pf) {
    return RootOf(ctx, pf, {internal::CollectionName});
  }
  // REPORT answers are built by this same function, so a contact shows the same properties
  // whichever way it is asked for.
  orvo::Result<internal::Response> ObjectAnswer(const Context& ctx, const webdav::PropFind& pf,
                                                const AddressObject& ao) {
    return PropFindAddressObject(ctx, *b_, pf, ao);
  }

  // HEAD takes the same path as GET, encoding included, and differs in two places: it does not
  // request all properties from the store, and it leaves the body unset. A missing contact returns
  // the store's error before any header is set.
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
    SetObjectHeaders(w, {"text/vcard", ao->ContentLength, ao->ModTime, ao->ETag});
    w.result(200);
    if (!head) w.body() = std::move(body);
    return nullptr;
  }

  // Nothing here takes properties: every instruction is refused, 501 on the
  // home set and 405 elsewhere.
  orvo::Result<internal::Response> PropPatch(const Request& r, const PropertyUpdate& pu) override {
    // The home set path is fetched first because the status depends on it, so a store failure here
    // fails the whole request and not single properties.
    auto home = b_->AddressbookHomeSetPath(r.Context());
    if (!home) return Fail(home.error());
    internal::Response resp = internal::NewOKResponse(r.Path());
    // The comparison is exact, including the trailing slash that the home set path ends in.
    const int code = r.Path() == *home ? 501 : 405;
    auto refuse = [&] {
      resp.EncodeProp(code, internal::NewRawXMLElement(internal::Prop::XMLName, {}, {}));
    };
    // One refusal is recorded per instruction, removals first: two removals and one set call it
    // three times with the same code. An empty update gives a response without any refusals.
    for (size_t i = 0; i < pu.Remove.size(); i++) refuse();
    for (size_t i = 0; i < pu.Set.size(); i++) refuse();
    return resp;
  }

  // The content type is checked before the body is parsed, and the store is called only with a
  // card that was read in full. The returned href is the path the store reports, which need not be
  // the one requested.
  orvo::Result<std::optional<Href>> Put(const Request& r) override {
    PutAddressObjectOptions opts;
    opts.IfNoneMatch.Value = std::string(r.Header("If-None-Match"));
    opts.IfMatch.Value = std::string(r.Header("If-Match"));
    if (auto err = CheckBodyType(r.Header("Content-Type"), "text/vcard", "carddav", "unsupporetd"))
      return Fail(err);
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

  // Refuses with 403 without consulting the store, unlike Copy and Move below, which answer 400.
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
  // Lets the base call PrincipalAnswer and CollectionAnswer, which are private here.
  friend CollectionTree;

  static orvo::Error NotSupported() {
    return NewHTTPError(400, NewError("carddav: not supported"));
  }

  // Both paths are fetched before the table is built, so a failure of either one fails the whole
  // answer. The response is filed under the principal's own path as the store gives it.
  orvo::Result<internal::Response> PrincipalAnswer(const Context& ctx, const webdav::PropFind& pf) {
    auto principal = b_->CurrentUserPrincipal(ctx);
    if (!principal) return Fail(principal.error());
    auto home = b_->AddressbookHomeSetPath(ctx);
    if (!home) return Fail(home.error());
    PropFindTable t;
    t[internal::CurrentUserPrincipalName] = PrincipalValue(*principal);
    t[AddressbookHomeSetName] = PropValue(AddressbookHomeSet{PathHref(*home)});
    t[internal::ResourceTypeName] =
        PropValue(internal::NewResourceType({internal::CollectionName}));
    return NewPropFindResponse(*principal, pf, t);
  }

  orvo::Result<internal::Response> CollectionAnswer(const Context& ctx, const webdav::PropFind& pf,
                                                    const AddressBook& book) {
    // Full access needs the stored book to be present and its permissions to equal the complete
    // set exactly; a missing record or a partial set counts as less than full.
    bool all = book.Internal && book.Internal->Permissions == types::BooksPermissionAll;
    PropFindTable t;
    // The principal is given as a lookup and not as a value, unlike in PrincipalAnswer, where it
    // is already at hand. The lambda holds its own shared pointer to the store but only a
    // reference to the context, so it must run while this request is being served.
    t[internal::CurrentUserPrincipalName] =
        PrincipalLookup([&ctx, b = b_] { return b->CurrentUserPrincipal(ctx); });
    t[internal::ResourceTypeName] =
        PropValue(internal::NewResourceType({internal::CollectionName, AddressBookName}));
    t[internal::DisplayNameName] = PropValue(internal::DisplayName{book.Name});
    t[AddressbookDescriptionName] = PropValue(AddressbookDescription{book.Description});
    t[SupportedAddressDataName] = RawProp(internal::NewRawXMLElement(
        SupportedAddressDataName, {},
        {internal::NewRawXMLElement(
            AddressDataTypeName, {{{"", "content-type"}, "text/vcard"}, {{"", "version"}, "3.0"}},
            {})}));
    // The three read privileges are the base list for every book; the flag tells Privileges
    // whether the caller has full access.
    t[internal::CurrentUserPrivilegeSetName] = PropValue(internal::CurrentUserPrivilegeSet{
        internal::NewPrivilegeType(Privileges({internal::PrivilegeRead, internal::PrivilegeReadAcl,
                                               internal::PrivilegeReadCurrentUserPrivilegeSet},
                                              all))});
    // A size of 0 or less means that no limit is announced, so the property is left out of the
    // table instead of being given as 0.
    if (book.MaxResourceSize > 0)
      t[MaxResourceSizeName] = PropValue(MaxResourceSize{book.MaxResourceSize});
    return NewPropFindResponse(book.Path, pf, t);
  }

  std::shared_ptr<carddav::Backend> b_;
};

}  // namespace

// The lookup is case-sensitive, so a card with only a "version" key fails here. A VERSION key with
// an empty list counts as missing too, which is what makes front() below valid.
orvo::Error VcardEncoder::Encode(const vcard::Card& card) const {
  auto version = card.find("VERSION");
  if (version == card.end() || version->second.empty())
    return NewError("vcard: VERSION field missing");
  // The card is built in a local text and joined to w only at the end. That is how w stays
  // unchanged when a later property fails after earlier lines have been formatted.
  std::string out = "BEGIN:VCARD\r\n";
  if (auto err = FormatLine(out, "VERSION", version->second.front())) return err;
  out += "\r\n";
  // The map holds the names in byte order.
  for (const auto& [name, fields] : card) {
    // VERSION has already been written, so every spelling of it is skipped here. A card with
    // VERSION 4.0 and version 3.0 yields the single line VERSION:4.0, and further VERSION
    // occurrences are dropped as well.
    if (util::ToUpper(name) == "VERSION") continue;
    for (const auto& f : fields) {
      if (auto err = FormatLine(out, name, f)) return err;
      out += "\r\n";
    }
  }
  out += "END:VCARD\r\n";
  // Appends and does not replace, so text already in w stays in front of the card.
  w += out;
  return nullptr;
}

// The table holds references to the context, the store and the contact. They stay valid because
// the response is made from the table before this function returns; the table must not be kept
// longer.
orvo::Result<internal::Response> PropFindAddressObject(const Context& ctx,
                                                       carddav::Backend& backend,
                                                       const webdav::PropFind& pf,
                                                       const AddressObject& ao) {
  PropFindTable t;
  AddObjectProps(t, [&ctx, &backend] { return backend.CurrentUserPrincipal(ctx); },
                 {"text/vcard", ao.ContentLength, ao.ModTime, ao.ETag});
  // The vCard text is produced when this entry is called, not when the table is filled. A card
  // that cannot be written therefore becomes an error of this property's lookup.
  t[AddressDataName] = [&ao](const RawXMLValue&) -> orvo::Result<RawXMLValue> {
    std::string text;
    if (auto err = VcardEncoder{text}.Encode(ao.Card)) return Fail(err);
    return internal::EncodeRawXMLElement(AddressDataResp{std::move(text)});
  };
  return NewPropFindResponse(ao.Path, pf, t);
}

// The tree shares ownership of the store with the handler, so the store lives at least as long as
// the tree does.
std::shared_ptr<webdav::Backend> NewTreeBackend(std::shared_ptr<carddav::Backend> backend,
                                                std::string prefix) {
  return std::make_shared<Tree>(std::move(backend), std::move(prefix));
}

}  // namespace orvo::engines::web::dav::webdav::carddav
