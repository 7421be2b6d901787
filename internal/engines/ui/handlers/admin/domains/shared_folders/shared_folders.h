// The shared folders of a domain as the web pages manage them. Paths are the
// folders' full names in modified UTF-7, components joined by IMAP.PathSep.
// The administrator acts on every folder of the domain; any other user only
// on the folders they own, and creates folders only beneath their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/trace/error.h"
#include "internal/engines/router/router.h"
#include "internal/engines/ui/handlers/sharing/sharing.h"
#include "internal/plugins/mailstorage/iface.h"
#include "internal/types/directory.h"

namespace orvo::engines::ui::handlers::admin::domains::shared_folders {

using router::Ctx;
using sharing::Side;

// The routes, the same on both sides.
template <Side S>
struct Routes {
  // GET ?base_dir=&search=&page=&size=
  static orvo::Error Get(Ctx& c);
  // POST ?base_dir= with {Name}
  static orvo::Error Add(Ctx& c);
  // DELETE ?base_dir=&search= with {Name}
  static orvo::Error Delete(Ctx& c);
  static orvo::Error GetGroups(Ctx& c);
  // GET ?base_dir=&name=&type=&search=&page=&size=
  static orvo::Error GetAccess(Ctx& c);
  // POST ?base_dir=&name=&type= with {Access}
  static orvo::Error AddAccess(Ctx& c);
  // DELETE ?base_dir=&name=&type=&search=&page=&size= with {Access}
  static orvo::Error DeleteAccess(Ctx& c);
};

// The functions behind the routes, for the acting user of a domain.
class Folders {
 public:
  Folders(common::Context ctx, std::shared_ptr<plugins::mailstorage::SharedFolders> p,
          std::string domain, std::string user);

  // The entries one level beneath baseDir and the number of matching
  // folders of the whole domain.
  orvo::Result<plugins::mailstorage::Page<types::SharedFolderMeta>> ListFolder(
      const std::string& baseDir, const types::Pagination& pagi);
  orvo::Error AddFolder(const std::string& baseDir, const std::string& name);
  orvo::Error DeleteFolder(const std::string& baseDir, const std::string& name,
                           const std::string& search);
  // The grantees of the path, sorted, and their total.
  orvo::Result<plugins::mailstorage::Page<std::string>> ListAccess(const std::string& path,
                                                                   bool groups,
                                                                   const types::Pagination& pagi);
  orvo::Error AddAccess(const std::string& path, const std::string& grantee, bool group);
  // With an empty grantee: those of the page.
  orvo::Error DeleteAccess(const std::string& path, const std::string& grantee, bool group,
                           const types::Pagination& pagi);

 private:
  bool admin() const;
  std::string join(const std::string& baseDir, const std::string& name) const;
  orvo::Error change(const std::string& path, const std::string& grantee, bool group, bool grant);

  common::Context ctx_;
  std::shared_ptr<plugins::mailstorage::SharedFolders> p_;
  std::string domain_, user_, sep_;
};

// The display form of a path: its components decoded, joined by " :: ".
std::string U7Dir2Path(const std::string& path, const std::string& sep);

}  // namespace orvo::engines::ui::handlers::admin::domains::shared_folders
