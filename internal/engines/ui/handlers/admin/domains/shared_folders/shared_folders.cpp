/*
 * Serves the shared-folder pages of a domain for both sides, the administrator and ordinary users,
 * with one set of templates. A route binds its input, opens a Folders object for the domain and
 * acting user, and turns the result or error into the reply. Folders keeps no folder data between
 * calls: it holds the storage plugin, the identity and the separator, and asks the plugin anew for
 * existence, owner and grantees. Before a change it compares the owner with the acting user.
 * Refusals differ by operation: creating returns an error, while deleting and changing access pass
 * over a foreign folder silently.
 */
#include "internal/engines/ui/handlers/admin/domains/shared_folders/shared_folders.h"

#include <algorithm>
#include <map>
#include <string_view>

#include <boost/describe.hpp>

#include "internal/common/helpers/helpers.h"
#include "internal/common/trace/trace.h"
#include "internal/engines/mail/extensions/notify/notify.h"
#include "internal/engines/router/binder.h"
#include "internal/engines/ui/tools/query.h"
#include "internal/engines/ui/tools/tools.h"
#include "internal/settings_v2/settings.h"

namespace orvo::engines::ui::handlers::admin::domains::shared_folders {

namespace ms = plugins::mailstorage;
namespace trace = common::trace;
namespace helpers = common::helpers;
namespace notify = mail::extensions::notify;

namespace {

// Russian for "folder" and "full access", the texts put into the notifications; a revocation sends
// an empty label in place of kFull.
constexpr const char* kKind = "папка";
constexpr const char* kFull = "полный доступ";

struct nameBody {
  std::string Name;
};
BOOST_DESCRIBE_STRUCT(nameBody, (), (Name))

struct accessBody {
  std::string Access;
};
BOOST_DESCRIBE_STRUCT(accessBody, (), (Access))

std::vector<std::string> Split(const std::string& path, const std::string& sep) {
  std::vector<std::string> out;
  // An empty separator is found at every position without moving forward, so the loop would never
  // end.
  if (sep.empty()) return {path};
  size_t from = 0;
  for (;;) {
    size_t at = path.find(sep, from);
    if (at == std::string::npos) {
      // The tail is pushed even when empty: with "/", "a/b" gives {"a", "b"} and "a/" gives {"a",
      // ""}.
      out.push_back(path.substr(from));
      return out;
    }
    out.push_back(path.substr(from, at - from));
    from = at + sep.size();
  }
}

// Without a separator in the path, find returns npos and substr keeps it whole. An empty separator
// would match at 0 and yield an empty name, hence the test.
std::string FirstComponent(const std::string& path, const std::string& sep) {
  return sep.empty() ? path : path.substr(0, path.find(sep));
}

// A name as its folder shows it; the stored text when it does not decode.
std::string Decoded(const std::string& name) {
  std::string d = helpers::FromImap4Utf7(name);
  return d.empty() ? name : d;
}

// A failure to get the domain's plugin is only returned here; the calling route writes the reply.
template <Side S>
orvo::Result<Folders> Open(Ctx& c) {
  const std::string domain = sharing::Domain<S>(c);
  auto p = ms::GetPlugin<ms::SharedFolders>(domain);
  if (!p) return trace::Failure(p);
  return Folders(c.Context(), *p, domain, sharing::Acting(c));
}

}  // namespace

// Splits first and decodes after, as the separator is matched against the stored text. With "/",
// "a/b" shows as "a :: b".
std::string U7Dir2Path(const std::string& path, const std::string& sep) {
  if (path.empty()) return "";
  std::string out;
  for (const auto& part : Split(path, sep)) {
    // The joiner depends on text already written, so a leading empty component leaves no mark:
    // "/a" shows as "a".
    if (!out.empty()) out += " :: ";
    out += Decoded(part);
  }
  return out;
}

// The separator is read once, so that one object splits and joins by the same value for its whole
// life.
Folders::Folders(common::Context ctx, std::shared_ptr<ms::SharedFolders> p, std::string domain,
                 std::string user)
    : ctx_(std::move(ctx)),
      p_(std::move(p)),
      domain_(std::move(domain)),
      user_(std::move(user)),
      sep_(settings_v2::S->IMAP.PathSep.Get()) {}

// The account name given at construction alone decides this, and with it the ownership checks
// below.
bool Folders::admin() const { return user_ == notify::AdminAccountName; }

// The name must not be empty beneath a folder: "a" and "" would join to "a/".
std::string Folders::join(const std::string& baseDir, const std::string& name) const {
  return baseDir.empty() ? name : baseDir + sep_ + name;
}

// Derives one level of the tree from the plugin's flat list of full names. With "/" and baseDir
// "a", the rows "a/b", "a/b/c" and "a/d" become the entries b and d. Paging is applied to the flat
// rows, so a page can hold fewer entries than rows.
orvo::Result<ms::Page<types::SharedFolderMeta>> Folders::ListFolder(const std::string& baseDir,
                                                                    const types::Pagination& pagi) {
  auto rows = p_->GetSharedFolderNamesAndOwners(ctx_, domain_, user_, !admin(), pagi);
  if (!rows) return trace::Failure(rows);
  std::map<std::string, std::vector<const types::SharedFolderMeta*>> groups;
  const std::string prefix = baseDir + sep_;
  for (const auto& row : rows->Items) {
    std::string rest = row.Name;
    if (!baseDir.empty()) {
      // The prefix includes the separator, so that "ab/c" is not taken for a child of "a"; the row
      // of baseDir itself is dropped too.
      if (rest.compare(0, prefix.size(), prefix) != 0) continue;
      rest.erase(0, prefix.size());
    }
    if (rest.empty()) continue;
    // The groups point into rows->Items, which must stay unchanged until the entries are copied
    // out below.
    groups[FirstComponent(rest, sep_)].push_back(&row);
  }
  struct entry {
    std::string name, shown;
    const types::SharedFolderMeta* row;
  };
  std::vector<entry> entries;
  for (auto& [name, list] : groups) {
    // The entry's own folder, when it exists, has the shortest path.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto* a, const auto* b) { return a->Name.size() < b->Name.size(); });
    // When only deeper folders are among the rows, the shortest stands in: "b/c" alone gives an
    // entry b with the data of "b/c".
    entries.push_back(entry{name, Decoded(name), list.front()});
  }
  // The map has ordered the groups by encoded name; this puts them in the byte order of the
  // decoded text instead.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const entry& a, const entry& b) { return a.shown < b.shown; });
  ms::Page<types::SharedFolderMeta> out;
  out.Total = rows->Total;
  for (const auto& e : entries) {
    types::SharedFolderMeta m = *e.row;
    // Only the component goes out, still encoded; the client sends it back as the name together
    // with base_dir.
    m.Name = e.name;
    out.Items.push_back(std::move(m));
  }
  return out;
}

orvo::Error Folders::AddFolder(const std::string& baseDir, const std::string& name) {
  // A name is required beneath a folder as well: the path would end in the
  // separator.
  if (name.empty())
    return trace::Errorf("invalid arguments. creator: ({}), name: ({})", user_, name);
  // A new top-level folder has nothing above it, so an ordinary user needs no ownership there.
  if (!admin() && !baseDir.empty()) {
    // The nearest existing folder above the new one must be the user's own:
    // its grantees would see the new folder inside it.
    std::string above = baseDir;
    // Climbs one component a turn: for baseDir "a/b/c" of which only "a" exists, it tries "a/b/c",
    // "a/b" and then "a". If nothing on the way exists, creation goes on.
    for (;;) {
      if (p_->SharedFolderExists(ctx_, domain_, above)) {
        auto owner = p_->GetSharedFolderOwner(ctx_, domain_, above);
        if (owner && *owner != user_)
          return trace::Errorf("Folder \"{}\" belongs to another user", U7Dir2Path(above, sep_));
        if (owner) break;
      }
      // rfind of an empty separator returns the length, so erase would remove nothing and the loop
      // would not end.
      size_t at = sep_.empty() ? std::string::npos : above.rfind(sep_);
      if (at == std::string::npos) break;
      above.erase(at);
    }
  }
  const std::string path = join(baseDir, name);
  // An existing path is refused in either case; the owner only decides the wording.
  if (p_->SharedFolderExists(ctx_, domain_, path)) {
    auto owner = p_->GetSharedFolderOwner(ctx_, domain_, path);
    if (!admin() && owner && *owner != user_)
      return trace::Errorf("Folder \"{}\" already created by another user", U7Dir2Path(path, sep_));
    return trace::Errorf("Folder \"{}\" already exists", U7Dir2Path(path, sep_));
  }
  return trace::Trace(p_->CreateSharedFolder(ctx_, domain_, user_, path));
}

// An empty name stands for the entries beneath baseDir that match the search. Missing and foreign
// folders are skipped, so success does not mean that something was deleted. The first plugin error
// stops the run, and earlier deletions stay.
orvo::Error Folders::DeleteFolder(const std::string& baseDir, const std::string& name,
                                  const std::string& search) {
  std::vector<std::string> names{name};
  if (name.empty()) {
    auto entries = ListFolder(baseDir, types::Pagination{search});
    if (!entries) return trace::Trace(entries.error());
    names.clear();
    for (const auto& e : entries->Items) names.push_back(e.Name);
  }
  for (const auto& n : names) {
    const std::string path = join(baseDir, n);
    // ListFolder also returns names that exist only as part of a deeper path; those have no folder
    // to delete.
    if (!p_->SharedFolderExists(ctx_, domain_, path)) continue;
    if (!admin()) {
      auto owner = p_->GetSharedFolderOwner(ctx_, domain_, path);
      // An owner that cannot be read counts as somebody else.
      if (!owner || *owner != user_) continue;
    }
    if (auto err = p_->DeleteSharedFolder(ctx_, domain_, path)) return trace::Trace(err);
  }
  return {};
}

orvo::Result<ms::Page<std::string>> Folders::ListAccess(const std::string& path, bool groups,
                                                        const types::Pagination& pagi) {
  auto page = p_->GetSharedFolder(ctx_, domain_, user_, path, !admin(), groups, pagi);
  if (!page) return trace::Failure(page);
  ms::Page<std::string> out;
  out.Items = groups ? page->Folder->Groups : page->Folder->Emails;
  // Sorts within the page only; the order across pages is the plugin's.
  std::sort(out.Items.begin(), out.Items.end());
  out.Total = page->Total;
  return out;
}

// Grants or revokes one grantee on the path, when the acting user may, and
// announces it to the grantee and, for the administrator's change, to the
// folder's owner.
orvo::Error Folders::change(const std::string& path, const std::string& grantee, bool group,
                            bool grant) {
  auto owner = p_->GetSharedFolderOwner(ctx_, domain_, path);
  if (!owner) return trace::Trace(owner.error());
  // A foreign folder is left alone and reported as success, with no notification sent.
  if (!admin() && *owner != user_) return {};
  // The kind of grantee is told to the plugin by which of the two strings is filled.
  const std::string email = group ? "" : grantee, groupName = group ? grantee : "";
  orvo::Error err = grant ? p_->AddSharedFolderAccess(ctx_, domain_, path, user_, email, groupName)
                          : p_->DeleteSharedFolderAccess(ctx_, domain_, path, email, groupName);
  if (err) return trace::Trace(err);
  // The path is decoded as a whole, so its separators stay as they are, unlike in U7Dir2Path.
  const std::string shown = Decoded(path), label = grant ? kFull : "";
  // The access has changed by now: an error from a notification reaches the caller, but the grant
  // or revocation stands.
  if ((err = notify::NotifySharedAccess(ctx_, domain_, user_, grantee, group, kKind, shown, label)))
    return trace::Trace(err);
  // An owner acting on their own folder needs no notice of it; only a change by the administrator
  // to another account's folder is announced to the owner.
  if (admin() && *owner != notify::AdminAccountName)
    return trace::Trace(
        notify::NotifySharedFolderOwnerAccess(ctx_, domain_, *owner, grantee, group, shown, label));
  return {};
}

orvo::Error Folders::AddAccess(const std::string& path, const std::string& grantee, bool group) {
  return trace::Trace(change(path, grantee, group, true));
}

orvo::Error Folders::DeleteAccess(const std::string& path, const std::string& grantee, bool group,
                                  const types::Pagination& pagi) {
  if (!grantee.empty()) return trace::Trace(change(path, grantee, group, false));
  // The owner's name is not used here. The lookup makes an unreadable folder an error, whereas a
  // failed listing below ends as success with nothing revoked.
  auto owner = p_->GetSharedFolderOwner(ctx_, domain_, path);
  if (!owner) return trace::Trace(owner.error());
  auto listed = ListAccess(path, group, pagi);
  if (!listed) return {};
  // The names were collected before the first revocation, so the shrinking list cannot shift the
  // page. An error stops the loop with earlier revocations kept.
  for (const auto& name : listed->Items)
    if (auto err = change(path, name, group, false)) return trace::Trace(err);
  return {};
}

namespace {

// Joins as Folders::join does. Both parameters are used as sent, so they must already be in the
// encoded form that the listing returns.
std::string PathOf(const Ctx& c, const std::string& sep) {
  const std::string base = c.QueryParam("base_dir"), name = c.QueryParam("name");
  return base.empty() ? name : base + sep + name;
}

}  // namespace

template <Side S>
orvo::Error Routes<S>::Get(Ctx& c) {
  auto f = Open<S>(c);
  if (!f) return tools::ServeError(c, f.error());
  auto page = f->ListFolder(c.QueryParam("base_dir"), sharing::Paging(c));
  if (!page) return tools::ServeError(c, page.error());
  return sharing::ServeList(c, page->Items, page->Total);
}

template <Side S>
orvo::Error Routes<S>::Add(Ctx& c) {
  nameBody in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  // A dot or slash could be the separator and would turn one name into a nested path: "a.b/c"
  // becomes "a_b_c".
  std::replace(in.Name.begin(), in.Name.end(), '.', '_');
  std::replace(in.Name.begin(), in.Name.end(), '/', '_');
  auto f = Open<S>(c);
  if (!f) return tools::ServeError(c, f.error());
  // Only the new name is typed text and gets encoded; base_dir arrives encoded.
  if (auto err = f->AddFolder(c.QueryParam("base_dir"), helpers::ToImap4Utf7(in.Name)))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

template <Side S>
orvo::Error Routes<S>::Delete(Ctx& c) {
  nameBody in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  auto f = Open<S>(c);
  if (!f) return tools::ServeError(c, f.error());
  // The name is not encoded here, as it comes from the listing. An empty one deletes the entries
  // that match the search.
  if (auto err = f->DeleteFolder(c.QueryParam("base_dir"), in.Name, c.QueryParam("search")))
    return tools::ServeError(c, err);
  return tools::ServeData(c);
}

template <Side S>
orvo::Error Routes<S>::GetGroups(Ctx& c) {
  return sharing::GetGroups<S>(c);
}

template <Side S>
orvo::Error Routes<S>::GetAccess(Ctx& c) {
  const std::string type = c.QueryParam("type");
  // An unknown type gets null data, before the storage is opened.
  if (type != "email" && type != "group") return tools::ServeJSONData(c, nullptr);
  auto f = Open<S>(c);
  if (!f) return tools::ServeError(c, f.error());
  auto page = f->ListAccess(PathOf(c, settings_v2::S->IMAP.PathSep.Get()), type == "group",
                            sharing::Paging(c));
  if (!page) return tools::ServeError(c, page.error());
  return sharing::ServeList(c, page->Items, page->Total);
}

namespace {

// Grants or revokes on the path of the query, for "email" and "group";
// any other type changes nothing.
template <Side S>
orvo::Error ChangeRoute(Ctx& c, bool grant) {
  // Bound before the type is looked at, so a malformed body is an error even for a type that
  // changes nothing.
  accessBody in;
  if (auto err = router::Bind(c, in)) return tools::ServeError(c, err);
  const std::string type = c.QueryParam("type");
  if (type != "email" && type != "group") return tools::ServeData(c);
  auto f = Open<S>(c);
  if (!f) return tools::ServeError(c, f.error());
  const std::string path = PathOf(c, settings_v2::S->IMAP.PathSep.Get());
  const bool group = type == "group";
  // The paging matters only to a revocation with an empty grantee, where it picks the grantees to
  // remove.
  orvo::Error err = grant ? f->AddAccess(path, in.Access, group)
                          : f->DeleteAccess(path, in.Access, group, sharing::Paging(c));
  if (err) return tools::ServeError(c, err);
  return tools::ServeData(c);
}

}  // namespace

template <Side S>
orvo::Error Routes<S>::AddAccess(Ctx& c) {
  return ChangeRoute<S>(c, true);
}

template <Side S>
orvo::Error Routes<S>::DeleteAccess(Ctx& c) {
  return ChangeRoute<S>(c, false);
}

// The member templates are defined in this source file, so both sides must be instantiated here
// for other units to link.
template struct Routes<Side::Admin>;
template struct Routes<Side::User>;

}  // namespace orvo::engines::ui::handlers::admin::domains::shared_folders
