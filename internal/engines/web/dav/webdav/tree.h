// What the calendar and address-book resource trees have alike: a principal
// below the mount, a home set below it, collections in the home set and
// objects in the collections; how a path finds its level, how PROPFIND walks
// the levels, what OPTIONS allows, and the properties and headers every
// stored object answers with; and the handler's steps before its own
// methods and the answers of its REPORTs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/engines/web/dav/webdav/webdav.h"

namespace orvo::engines::web::dav::webdav {

// PropFindFunc of a value known in advance.
template <class T>
PropFindFunc PropValue(T v) {
  return [v = std::move(v)](const RawXMLValue&) -> orvo::Result<RawXMLValue> {
    return internal::EncodeRawXMLElement(v);
  };
}

// PropFindFunc of a captured element.
PropFindFunc RawProp(RawXMLValue v);

// current-user-principal of a principal path known in advance.
PropFindFunc PrincipalValue(const std::string& principal);
// current-user-principal asked of principal only when the property is.
PropFindFunc PrincipalLookup(std::function<orvo::Result<std::string>()> principal);

// The privileges of a collection: the reading ones given, and the writing
// ones after them where the user may write.
std::vector<Name> Privileges(std::vector<Name> reading, bool write);

// The properties a stored object answers beside its data.
struct ObjectProps {
  std::string ContentType;
  std::int64_t ContentLength = 0;                   // none when 0 or less
  std::chrono::system_clock::time_point ModTime{};  // none when zero
  std::string ETag;                                 // none when empty
};
void AddObjectProps(PropFindTable& t, std::function<orvo::Result<std::string>()> principal,
                    const ObjectProps& p);
// The headers of GET and HEAD of a stored object.
void SetObjectHeaders(engines::Response& w, const ObjectProps& p);

// The media type of a body to store is want: else 400 "<layer>: malformed
// Content-Type: ..." or "<layer>: <unsupported> Content-Type "<type>"".
orvo::Error CheckBodyType(std::string_view header, std::string_view want, std::string_view layer,
                          std::string_view unsupported);

// The levels of a tree below its mount.
enum class Level { Root = 0, Principal, HomeSet, Collection, Object, None };
Level LevelOf(const std::string& path, const std::string& prefix);

// A resource tree of principal, home set, collections and objects. Derived
// gives the store's answers:
//   Result<std::string> PrincipalPath(ctx), HomeSetPath(ctx)
//   Result<std::vector<Collection>> Collections(ctx)
//   Result<std::vector<Object>> Objects(ctx, collection)
//   Result<Object> ObjectAt(ctx, path)
//   Result<internal::Response> RootAnswer(ctx, pf), PrincipalAnswer(ctx, pf),
//     CollectionAnswer(ctx, pf, collection), ObjectAnswer(ctx, pf, object)
//   std::vector<std::string> Caps()
template <class Derived, class Collection, class Object>
class CollectionTree : public Backend {
 public:
  explicit CollectionTree(std::string prefix) : prefix_(std::move(prefix)) {}

  // An object that is not there allows only its making.
  orvo::Result<OptionsResult> Options(const Request& r) override {
    OptionsResult out;
    out.Caps = self().Caps();
    if (LevelOf(r.Path(), prefix_) == Level::Object) {
      auto o = self().ObjectAt(r.Context(), r.Path());
      if (!o) {
        // The store's errors come traced.
        if (!internal::IsNotFound(o.error())) return Fail(o.error());
        out.Allow = {"OPTIONS", "PUT"};
        return out;
      }
      out.Allow = {"OPTIONS", "HEAD", "GET", "PUT", "DELETE", "PROPFIND"};
      return out;
    }
    out.Allow = {"OPTIONS", "PROPFIND", "REPORT", "DELETE", "MKCOL"};
    return out;
  }

  orvo::Result<MultiStatus> PropFind(const Request& r, const webdav::PropFind& pf,
                                     Depth depth) override {
    const common::Context& ctx = r.Context();
    const std::string& path = r.Path();
    std::vector<internal::Response> out;
    auto add = [&](orvo::Result<internal::Response> resp) -> orvo::Error {
      if (!resp) return resp.error();
      out.push_back(std::move(*resp));
      return nullptr;
    };
    switch (LevelOf(path, prefix_)) {
      case Level::Root:
        if (auto err = add(self().RootAnswer(ctx, pf))) return Fail(err);
        break;
      case Level::Principal: {
        auto principal = self().PrincipalPath(ctx);
        if (!principal) return Fail(principal.error());
        if (path != *principal) break;
        if (auto err = add(self().PrincipalAnswer(ctx, pf))) return Fail(err);
        if (depth != Depth::Zero) {
          if (auto err = add(HomeSetAnswer(ctx, pf))) return Fail(err);
          if (depth == Depth::Infinity)
            if (auto err = AllCollections(ctx, pf, true, out)) return Fail(err);
        }
        break;
      }
      case Level::HomeSet: {
        auto home = self().HomeSetPath(ctx);
        if (!home) return Fail(home.error());
        if (path != *home) break;
        if (auto err = add(HomeSetAnswer(ctx, pf))) return Fail(err);
        if (depth != Depth::Zero)
          if (auto err = AllCollections(ctx, pf, depth == Depth::Infinity, out)) return Fail(err);
        break;
      }
      case Level::Collection: {
        auto colls = self().Collections(ctx);
        if (!colls) return Fail(colls.error());
        for (const auto& c : *colls) {
          if (c.Path != path) continue;
          if (auto err = add(self().CollectionAnswer(ctx, pf, c))) return Fail(err);
          if (depth != Depth::Zero)
            if (auto err = AllObjects(ctx, pf, c, out)) return Fail(err);
          break;
        }
        break;
      }
      case Level::Object: {
        auto o = self().ObjectAt(ctx, path);
        if (!o) return Fail(o.error());
        if (auto err = add(self().ObjectAnswer(ctx, pf, *o))) return Fail(err);
        break;
      }
      case Level::None:
        break;
    }
    return internal::NewMultiStatus(std::move(out));
  }

 protected:
  // The root of the mount answers as the principal, of the given types.
  orvo::Result<internal::Response> RootOf(const common::Context& ctx, const webdav::PropFind& pf,
                                          std::vector<Name> types) {
    auto principal = self().PrincipalPath(ctx);
    if (!principal) return Fail(principal.error());
    PropFindTable t;
    t[internal::CurrentUserPrincipalName] = PrincipalValue(*principal);
    t[internal::ResourceTypeName] = PropValue(internal::NewResourceType(std::move(types)));
    return NewPropFindResponse(*principal, pf, t);
  }

  const std::string& prefix() const { return prefix_; }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  orvo::Result<internal::Response> HomeSetAnswer(const common::Context& ctx,
                                                 const webdav::PropFind& pf) {
    auto principal = self().PrincipalPath(ctx);
    if (!principal) return Fail(principal.error());
    auto home = self().HomeSetPath(ctx);
    if (!home) return Fail(home.error());
    PropFindTable t;
    t[internal::CurrentUserPrincipalName] = PrincipalValue(*principal);
    t[internal::ResourceTypeName] =
        PropValue(internal::NewResourceType({internal::CollectionName}));
    return NewPropFindResponse(*home, pf, t);
  }

  orvo::Error AllCollections(const common::Context& ctx, const webdav::PropFind& pf, bool recurse,
                             std::vector<internal::Response>& out) {
    auto colls = self().Collections(ctx);
    if (!colls) return colls.error();
    for (const auto& c : *colls) {
      auto resp = self().CollectionAnswer(ctx, pf, c);
      if (!resp) return resp.error();
      out.push_back(std::move(*resp));
      if (recurse)
        if (auto err = AllObjects(ctx, pf, c, out)) return err;
    }
    return nullptr;
  }

  orvo::Error AllObjects(const common::Context& ctx, const webdav::PropFind& pf,
                         const Collection& c, std::vector<internal::Response>& out) {
    auto objs = self().Objects(ctx, c);
    if (!objs) return objs.error();
    for (const auto& o : *objs) {
      auto resp = self().ObjectAnswer(ctx, pf, o);
      if (!resp) return resp.error();
      out.push_back(std::move(*resp));
    }
    return nullptr;
  }

  std::string prefix_;
};

// The requests a calendar or address-book handler answers before its own
// methods: without a backend (500 "<layer>: no backend available"), with a
// target that is no URL (400), and the well-known path, redirected with code
// to the user's principal. The request's path otherwise.
template <class Store>
std::optional<std::string> Enter(const common::Context& ctx, Store* backend,
                                 const engines::Request& req, engines::Response& res,
                                 std::string_view layer, std::string_view wellKnown, int code) {
  if (!backend) {
    internal::ServeError(res, NewError(std::string(layer) + ": no backend available"));
    return std::nullopt;
  }
  auto url = Href::Parse(req.target());
  if (!url) {
    internal::ServeError(res, internal::NewHTTPError(400, url.error()));
    return std::nullopt;
  }
  if (url->Path == wellKnown) {
    auto principal = backend->CurrentUserPrincipal(ctx);
    if (!principal) {
      internal::ServeError(
          res, NewError(std::string(layer) + ": failed to determine current user principal"));
      return std::nullopt;
    }
    res.result(code);
    res.set(boost::beast::http::field::location, Href::FromPath(*principal).String());
    return std::nullopt;
  }
  return std::move(url->Path);
}

// 400's error of a REPORT of another root.
orvo::Error UnsupportedReport(std::string_view layer, const Name& root);

// Reads a REPORT body and hands it, decoded, to the query or the multiget
// step its root names (each gets the captured root too); any other root is
// 400 "<layer>: unsupported REPORT root "<space>" "<local>"".
template <class Query, class Multiget, class OnQuery, class OnMultiget>
orvo::Error DispatchReport(const engines::Request& req, std::string_view layer, OnQuery onQuery,
                           OnMultiget onMultiget) {
  if (auto err = internal::CheckXMLRequest(req)) return err;
  auto root = internal::ReadXML(req.body());
  if (!root) return internal::NewHTTPError(400, root.error());
  auto name = root->XMLName();
  if (name && *name == Query::XMLName) {
    Query q;
    if (auto err = internal::DecodeElement(*root, q)) return internal::NewHTTPError(400, err);
    return onQuery(*root, q);
  }
  if (name && *name == Multiget::XMLName) {
    Multiget mg;
    if (auto err = internal::DecodeElement(*root, mg)) return internal::NewHTTPError(400, err);
    return onMultiget(mg);
  }
  Name n = name.value_or(Name{});
  return internal::NewHTTPError(400, UnsupportedReport(layer, n));
}
// Writes a multistatus of one answer per object, or fails at the first
// answer that cannot be made. Each answer is written and let go before the
// next is made, so that thousands of objects are held one at a time.
template <class Objects, class Answer>
orvo::Error AnswerEach(const common::Context& ctx, engines::Response& res, const Objects& objs,
                       Answer answer) {
  internal::MultiStatusWriter out(ctx, res);
  for (const auto& o : objs) {
    auto resp = answer(o);
    if (!resp) return resp.error();
    if (auto err = out.Add(*resp)) return err;
  }
  return out.Close();
}

// Writes a multiget's multistatus: each href's object answered, or the
// failure of its lookup as that href's answer; an answer that cannot be made
// fails the whole. Each object is fetched, answered and let go in turn.
template <class Lookup, class Answer>
orvo::Error AnswerMultiget(const common::Context& ctx, engines::Response& res,
                           const std::vector<Href>& hrefs, Lookup lookup, Answer answer) {
  internal::MultiStatusWriter out(ctx, res);
  for (const auto& href : hrefs) {
    auto o = lookup(href.Path);
    if (!o) {
      if (auto err = out.Add(internal::NewErrorResponse(href.Path, o.error()))) return err;
      continue;
    }
    auto resp = answer(*o);
    if (!resp) return resp.error();
    if (auto err = out.Add(*resp)) return err;
  }
  return out.Close();
}

}  // namespace orvo::engines::web::dav::webdav
